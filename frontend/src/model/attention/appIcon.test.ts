import { describe, expect, it } from "vitest";
import { appIconState, type IconRow } from "./appIcon";

const row = (fields: Partial<IconRow> = {}): IconRow => ({
  hostId: "local",
  hostUp: true,
  state: "idle",
  pendingApprovals: 0,
  unread: false,
  errored: false,
  hiddenAtMs: null,
  workspaceHiddenAtMs: null,
  ...fields,
});

describe("appIconState", () => {
  const cases: Array<[string, IconRow[], string]> = [
    ["nothing at all", [], "idle"],
    ["a waiting chat beats everything", [row({ state: "running" }), row({ unread: true, errored: true }), row({ pendingApprovals: 1 })], "needs_action"],
    ["a waiting chat on a machine that is down does not count", [row({ state: "requires_action", hostUp: false })], "idle"],
    ["an unread failure beats work in progress", [row({ state: "running" }), row({ unread: true, errored: true })], "failed"],
    ["a read failure is not one", [row({ errored: true })], "idle"],
    ["running", [row({ state: "running" }), row({ unread: true })], "running"],
    ["running on a machine that is down does not count", [row({ state: "running", hostUp: false }), row({ unread: true })], "unread"],
    ["a chat being created counts as running", [row({ pending: true, state: "idle" })], "running"],
    ["an archived unread chat is not unread", [row({ unread: true, hiddenAtMs: 5 }), row({ unread: true, workspaceHiddenAtMs: 5 })], "idle"],
    ["an unread answer", [row({ unread: true })], "unread"],
  ];
  it.each(cases)("%s", (_, rows, state) => {
    expect(appIconState(rows)).toBe(state);
  });
});
