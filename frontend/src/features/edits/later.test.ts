import { describe, expect, it } from "vitest";
import { laterEditTurns, undoBody } from "./later";

const edits = (key: string, turn: string | null) => ({ kind: "edits", key, turn });

describe("what an undo also takes back", () => {
  const blocks = [
    edits("e1", "t1"),
    { kind: "agent", key: "a1" },
    edits("e2", "t1"),
    edits("e3", "t2"),
    edits("e4", null),
    edits("e5", "t3"),
    edits("e6", "t3"),
  ];

  it.each([
    { key: "e1", later: 2, body: "Files go back to before this turn. The edits of 2 later turns are undone too." },
    { key: "e3", later: 1, body: "Files go back to before this turn. The edits of 1 later turn are undone too." },
    { key: "e5", later: 0, body: "Files go back to before this turn." },
    { key: "missing", later: 0, body: "Files go back to before this turn." },
  ])("undoing $key", ({ key, later, body }) => {
    expect(laterEditTurns(blocks, key)).toBe(later);
    expect(undoBody(laterEditTurns(blocks, key))).toBe(body);
  });
});
