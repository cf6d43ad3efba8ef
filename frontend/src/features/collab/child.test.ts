import { describe, expect, it } from "vitest";
import type { ItemEntry } from "../../model/transcript/types";
import { childCard, type ChildLive, type ChildMessages } from "./child";

const STATUS = { agent_id: "codex", title: "Check the docs", session_id: "s-child", machine_name: "laptop", machine: "m1", parent: { machine: "m1" }, state: "running" };

function dispatch(input: Record<string, unknown>, output: unknown, { streaming = false, failed = false } = {}): ItemEntry {
  return {
    kind: "item",
    key: "d",
    itemId: "d",
    turn: "t",
    streaming,
    startedAtMs: 1_000,
    endedAtMs: streaming ? undefined : 2_000,
    payload: {
      type: "tool_call",
      kind: "mcp",
      name: "mcp__kestrane__dispatch",
      input,
      ...(output !== undefined ? { output: typeof output === "string" ? output : JSON.stringify(output) } : {}),
      ...(failed ? { presentation: { failed: true } } : {}),
    },
  };
}

const live = (state: string | null, over: Partial<ChildLive> = {}): ChildLive => ({ state, errored: false, title: null, lastActivityMs: null, ...over });
const said = (over: Partial<ChildMessages>): ChildMessages => ({ text: null, stoppedAtMs: null, running: null, ...over });

describe("a child chat's card", () => {
  const answered = dispatch({ prompt: "Check the docs", agent: "claude" }, { handle: "s-child", status: STATUS });
  it.each([
    ["a call still streaming", dispatch({ prompt: "Go" }, undefined, { streaming: true }), undefined, null, "starting…"],
    ["a call that failed", dispatch({ prompt: "Go" }, "boom", { failed: true }), undefined, null, "failed"],
    ["an answer without a handle", dispatch({ prompt: "Go" }, "no such agent"), undefined, null, "failed"],
    ["the call's own status", answered, undefined, null, "working"],
    ["a live chat that needs the user", answered, undefined, live("requires_action"), "needs you"],
    ["a live chat that errored", answered, undefined, live("idle", { errored: true }), "failed"],
    ["a live idle chat over the call's running status", answered, undefined, live("idle"), "idle"],
    ["a report over the call's running status", answered, said({ text: "Done", stoppedAtMs: 5_000, running: false }), null, "idle"],
    ["a message sent to the child after its report", dispatch({ prompt: "Go" }, { handle: "s-child", status: { ...STATUS, state: "idle" } }), said({ running: true }), null, "working"],
    ["a live state over what the messages say", answered, said({ running: false, stoppedAtMs: 3_000 }), live("running"), "working"],
    ["no state known at all", dispatch({ prompt: "Go" }, { handle: "s-child" }), undefined, null, "starting…"],
  ])("%s reads %s", (_name, entry, messages, chat, state) => {
    expect(childCard(entry, messages, chat).state).toBe(state);
  });

  it("takes agent, title and handle from the status before the input, and knows a same-machine child", () => {
    const card = childCard(answered, undefined, null);
    expect(card).toMatchObject({ agentId: "codex", title: "Check the docs", handle: "s-child", sessionId: "s-child", machineName: "laptop", otherMachine: false });
  });

  it("falls back to the input: agent, the prompt's first non-blank line, the machine asked for", () => {
    const card = childCard(dispatch({ prompt: "\n\n  Tidy the tests \nand more", agent_id: "claude", machine: "desk" }, "not json"), undefined, null);
    expect(card).toMatchObject({ agentId: "claude", title: "Tidy the tests", machineName: "desk", otherMachine: true, state: "failed" });
  });

  it("takes the session id from a handle with a machine", () => {
    expect(childCard(dispatch({}, { handle: "desk/s-42" }), undefined, null).sessionId).toBe("s-42");
  });

  it("an idle child shows its last message and stops its clock at its last activity, else at its report", () => {
    const reported = childCard(answered, said({ text: "All good", stoppedAtMs: 7_000, running: false }), null);
    expect(reported).toMatchObject({ state: "idle", lastText: "All good", startMs: 1_000, endMs: 7_000 });
    expect(childCard(answered, said({ text: "All good", stoppedAtMs: 7_000, running: false }), live("idle", { lastActivityMs: 9_000 })).endMs).toBe(9_000);
  });

  it("a working child's clock ticks and it shows no message", () => {
    expect(childCard(answered, said({ text: "half way", running: true }), null)).toMatchObject({ state: "working", endMs: null, lastText: null });
  });

  it("a live title wins over the call's", () => {
    expect(childCard(answered, undefined, live("idle", { title: "Renamed" })).title).toBe("Renamed");
  });
});
