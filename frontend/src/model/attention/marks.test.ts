import { describe, expect, it } from "vitest";
import { rowRank } from "../chatlist/rows";
import { chatMark, chatRank, marksSummary, sortByAttention, strongerMark, usageWindow, usageWindowsOf, type MarkedRow } from "./marks";

describe("chat marks", () => {
  it.each<[string, MarkedRow, string]>([
    ["being created", { pending: true, state: "requires_action", hostUp: true }, "starting"],
    ["asking the user", { state: "requires_action", hostUp: false }, "needs_action"],
    ["an approval waits", { state: "running", pendingApprovals: 2, hostUp: true }, "needs_action"],
    ["running on an up host", { state: "running", hostUp: true, unread: true }, "running"],
    ["running on a host that is down", { state: "running", hostUp: false, unread: true }, "unread"],
    ["idle", { state: "idle", hostUp: true }, "none"],
  ])("%s", (_, row, mark) => {
    expect(chatMark(row)).toBe(mark);
  });

  it("the stronger mark wins, a missing one loses", () => {
    expect(strongerMark("unread", "needs_action")).toBe("needs_action");
    expect(strongerMark("review", "unread")).toBe("unread");
    expect(strongerMark(undefined, "review")).toBe("review");
    expect(strongerMark("none", "review")).toBe("review");
  });

  it.each([
    { marks: ["running", "running", "unread"], text: "1 unread · 2 working", mark: "unread" },
    { marks: ["starting", "running"], text: "2 working", mark: "none" },
    { marks: ["review", "needs_action", "needs_action", "unread"], text: "2 waiting · 1 unread · 1 to review", mark: "needs_action" },
    { marks: ["review", "none"], text: "1 to review", mark: "review" },
    { marks: [], text: "", mark: "none" },
  ] as const)("summary of $marks", ({ marks, text, mark }) => {
    expect(marksSummary(marks)).toEqual({ text, mark });
  });

  // The sidebar's order and every other list of chats rank alike.
  it.each([
    [{ state: "requires_action", hostUp: true }, 0],
    [{ state: "idle", pendingApprovals: 1, hostUp: true }, 0],
    [{ state: "idle", unread: true, hostUp: true }, 1],
    [{ state: "starting", unread: true, hostUp: true }, 3],
    [{ state: "running", unread: true, hostUp: true }, 2],
    [{ state: "idle", hostUp: true }, 3],
    [{ state: "requires_action", hostUp: false }, 4],
  ])("%j ranks %d, in the chat list too", (row, rank) => {
    expect(chatRank(row)).toBe(rank);
    expect(rowRank({ pendingApprovals: 0, unread: false, ...row })).toBe(rank);
  });

  it("sorts by attention, then newest activity, without changing its input", () => {
    const rows = [
      { id: "down", state: "requires_action", hostUp: false, lastActivityMs: 9 },
      { id: "idle-old", hostUp: true, lastActivityMs: 1 },
      { id: "running", state: "running", hostUp: true, lastActivityMs: 5 },
      { id: "unread", unread: true, hostUp: true, lastActivityMs: 2 },
      { id: "waiting", state: "requires_action", hostUp: true, lastActivityMs: 3 },
      { id: "idle-new", hostUp: true, lastActivityMs: 8 },
    ];
    const before = rows.map((r) => r.id);
    expect(sortByAttention(rows).map((r) => r.id)).toEqual(["waiting", "unread", "running", "idle-new", "idle-old", "down"]);
    expect(rows.map((r) => r.id)).toEqual(before);
  });
});

describe("usage windows", () => {
  it("are read where a percentage is given", () => {
    const usage = { session_used_pct: 40, session_resets_at_ms: 99, monthly_used_pct: 0 };
    expect(usageWindow(usage, "session")).toEqual({ pct: 40, resetsAt: 99 });
    expect(usageWindow(usage, "weekly")).toBeUndefined();
    expect(usageWindow(usage, "monthly")).toEqual({ pct: 0, resetsAt: null });
    expect(usageWindowsOf([usage, { weekly_used_pct: 1 }, null])).toEqual(["session", "weekly", "monthly"]);
    expect(usageWindowsOf([{ weekly_used_pct: 1 }])).toEqual(["weekly"]);
  });
});
