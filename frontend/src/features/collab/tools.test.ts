import { describe, expect, it } from "vitest";
import type { HostSession } from "../../model/mentions/sources";
import type { ItemEntry } from "../../model/transcript/types";
import { makeLookup } from "./lookup";
import { collabToolText } from "./tools";

const KNOWN: HostSession = { hostId: "local", session: { id: "s-known", agent_info: { id: "codex", display_name: "Codex" }, workspace_path: "/w", created_at_ms: 0, title: "Docs pass" } };
const UNTITLED: HostSession = { hostId: "local", session: { id: "s-untitled", agent_info: { id: "codex", display_name: "Codex" }, workspace_path: "/w", created_at_ms: 0, title: null } };
const lookup = makeLookup([{ id: "claude", display_name: "Claude" }], [KNOWN, UNTITLED]);

const call = (name: string, input: unknown, output: unknown, streaming = false): ItemEntry => ({
  kind: "item",
  key: "k",
  itemId: "i",
  turn: "t",
  streaming,
  payload: { type: "tool_call", kind: "mcp", name, input, ...(output !== undefined ? { output: typeof output === "string" ? output : JSON.stringify(output) } : {}) },
});

describe("the lines of the collaboration tools", () => {
  it.each([
    ["a send on its way to a known chat", call("mcp__kestrane__send", { to: "s-known" }, undefined, true), "Sending to Codex — “Docs pass”"],
    ["a sent message whose answer names the chat", call("kestrane/send", { to: "x" }, { to: { title: "Plan", agent_id: "claude" } }), "Sent to Claude — “Plan”"],
    ["a send to the parent", call("send", { to: "parent" }, undefined, true), "Sending to the parent chat"],
    ["a send without a handle", call("send", {}, undefined, true), "Sending to a chat"],
    ["a send to an untitled known chat", call("send", { to: "laptop/s-untitled" }, undefined, true), "Sending to Codex"],
    ["a send to a chat the page does not know", call("send", { to: "desk/s-9" }, undefined, true), "Sending to desk/s-9"],
    ["a wait on one chat", call("kestrane.wait", { watch: ["s-known"] }, undefined, true), "Waiting for a chat…"],
    ["a wait on one chat that saw two events", call("kestrane.wait", { watch: ["s-known"] }, { events: [{}, {}] }), "Waited for a chat: 2 events"],
    ["a wait on handles that saw one change", call("wait", { handles: ["a", "b"] }, { changes: [{}] }), "Waited for 2 chats: 1 event"],
    ["a wait on messages with plain output", call("wait", {}, "timed out"), "Waited for messages"],
    ["a read whose status names the chat", call("read", { handle: "s-1" }, { status: { title: "Docs pass", agent_id: "codex" } }), "Read Codex — “Docs pass”"],
    ["a cancel of a known chat", call("cancel", { handle: "s-known" }, "{}"), "Cancelled Codex — “Docs pass”"],
    ["agents listed", call("agents_list", {}, { agents: [{}, {}, {}] }), "Listed 3 agents"],
    ["one agent listed", call("agents_list", {}, { agents: [{}] }), "Listed 1 agent"],
    ["agents listed with no count", call("agents_list", {}, "nothing"), "Listed agents"],
    ["chats listed", call("chats_list", {}, { chats: [{}] }), "Listed 1 chat"],
    ["an input given as JSON text", call("send", JSON.stringify({ to: "parent" }), undefined, true), "Sending to the parent chat"],
  ])("%s", (_name, entry, expected) => {
    expect(collabToolText(entry, lookup)).toBe(expected);
  });

  it.each([
    ["a dispatch, which is a card", call("dispatch", {}, undefined)],
    ["a tool of another server", call("mcp__other__send", {}, undefined)],
    ["a non-collaboration kind", { ...call("send", {}, undefined), payload: { type: "tool_call", kind: "exec", name: "send" } }],
  ])("%s has no line of its own", (_name, entry) => {
    expect(collabToolText(entry, lookup)).toBeNull();
  });
});
