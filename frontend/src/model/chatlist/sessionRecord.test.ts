import { describe, expect, it } from "vitest";
import { decodeSessionRecord, sessionFromAnswer } from "./sessions";

describe("a session record a machine answered", () => {
  it.each([
    ["null", null, null],
    ["a list", [{ id: "s1" }], null],
    ["no id", { workspace_path: "/w" }, null],
    ["an id that is a number", { id: 7 }, null],
    ["an empty id", { id: "" }, null],
    [
      "only an id",
      { id: "s1" },
      { id: "s1", workspace_path: "", agent_info: { id: "" }, created_at_ms: 0 },
    ],
    [
      "mistyped details",
      { id: "s1", workspace_path: 3, agent_info: { display_name: "A" }, created_at_ms: "yesterday", title: "T" },
      { id: "s1", workspace_path: "", agent_info: { id: "" }, created_at_ms: 0, title: "T" },
    ],
    [
      "a whole record",
      { id: "s1", workspace_path: "/w", agent_info: { id: "a", display_name: "A" }, created_at_ms: 5, state: "idle" },
      { id: "s1", workspace_path: "/w", agent_info: { id: "a", display_name: "A" }, created_at_ms: 5, state: "idle" },
    ],
  ])("%s", (_name, value, expected) => {
    expect(decodeSessionRecord(value)).toEqual(expected);
  });

  it("an answer without a chat is an error to show", () => {
    expect(() => sessionFromAnswer({})).toThrow("The machine’s answer named no chat.");
  });
});
