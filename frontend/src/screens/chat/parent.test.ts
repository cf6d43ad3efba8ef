import { describe, expect, it } from "vitest";
import type { SessionRecord } from "../../platform/gateway/types";
import { dispatchDescription, parentOf } from "./parent";

const session = (id: string, agent: string): SessionRecord => ({ id, workspace_path: "/w", agent_info: { id: "a", display_name: agent }, created_at_ms: 0 });

describe("the parent of a chat", () => {
  const parent = { session_id: "p1", agent_id: "coder", title: "Plan the release", machine_name: "Desk" };
  const label = (h: string) => (h === "local" ? "This machine" : h);

  it.each([
    { name: "a chat the page knows", chats: [{ hostId: "local", session: session("p1", "Planner") }], names: {}, text: "Dispatched by “Plan the release” — Planner on This machine" },
    { name: "an agent named in an agent list", chats: [], names: { coder: "Coder" }, text: "Dispatched by “Plan the release” — Coder on Desk" },
    { name: "only the agent id", chats: [], names: {}, text: "Dispatched by “Plan the release” — coder on Desk" },
  ])("$name", ({ chats, names, text }) => {
    expect(dispatchDescription(parent, chats, (id) => (names as Record<string, string>)[id] ?? null, label).text).toBe(text);
  });

  it("reads the parent of a meta record, or none", () => {
    expect(parentOf({ parent: { session_id: "x", title: "T" } })).toEqual({ session_id: "x", title: "T", machine_name: null });
    expect(parentOf({ parent: { title: "no id" } })).toBeNull();
    expect(parentOf(null)).toBeNull();
  });

  it("an unknown parent without an agent id is 'Agent'", () => {
    expect(dispatchDescription({ session_id: "z", title: "T", machine_name: null }, [], () => null, label).text).toBe("Dispatched by “T” — Agent on ");
  });
});
