import { describe, expect, it } from "vitest";
import { archivedToastText, findings, isUnmerged, promptTitle, type Checkout } from "./checkouts";
import { archiveReason, holdArchived, archiveHoldsStore, withHold } from "./holds";

const checkout = (fields: Partial<Checkout> = {}): Checkout => ({
  checkout: "/wt/a",
  branch: "feature",
  head: "abcdef0123",
  base_ref: "origin/main",
  landed: "open",
  ahead: 2,
  is_worktree: true,
  dirty: false,
  ...fields,
});

describe("archiveReason", () => {
  it.each([
    ["not archived", { hiddenAtMs: null, workspaceHiddenAtMs: null, createdAtMs: 5 }, undefined],
    ["archived itself", { hiddenAtMs: 9, workspaceHiddenAtMs: 20, createdAtMs: 5 }, { kind: "session", archivedAtMs: 9 }],
    ["its project archived after it was made", { hiddenAtMs: null, workspaceHiddenAtMs: 5, createdAtMs: 5 }, { kind: "project", archivedAtMs: 5 }],
    ["made after its project was archived", { hiddenAtMs: null, workspaceHiddenAtMs: 4, createdAtMs: 5 }, undefined],
  ])("%s", (_, row, reason) => {
    expect(archiveReason(row)).toEqual(reason);
  });
});

describe("holds", () => {
  it("show the held state until released, and an older release leaves a newer hold", () => {
    const row = { hostId: "local", sessionId: "a", hiddenAtMs: null as number | null };
    const cache = new WeakMap();
    const releaseFirst = holdArchived("local", "a", true);
    const held = withHold(row, archiveHoldsStore.getState().holds, cache);
    expect(typeof held.hiddenAtMs).toBe("number");
    expect(withHold(row, archiveHoldsStore.getState().holds, cache)).toBe(held);
    const releaseSecond = holdArchived("local", "a", false);
    releaseFirst();
    expect(withHold(row, archiveHoldsStore.getState().holds, cache)).toBe(row);
    expect(archiveHoldsStore.getState().holds["local\u0000a"]).toEqual({ at: null });
    releaseSecond();
    expect(archiveHoldsStore.getState().holds).toEqual({});
  });
});

describe("what a chat's checkouts hold", () => {
  it.each([
    ["commits ahead of the base on an open branch", checkout(), true],
    ["on its base branch", checkout({ branch: "main", base_ref: "origin/main" }), false],
    ["already landed", checkout({ landed: "merged" }), false],
    ["nothing ahead", checkout({ ahead: 0 }), false],
  ])("%s: unmerged %s", (_, c, unmerged) => {
    expect(isUnmerged(c)).toBe(unmerged);
  });

  it("counts each checkout path once, and a failed answer as unchecked", () => {
    const dirty = checkout({ checkout: "/wt/b", ahead: 0, dirty: true });
    const found = findings([[checkout(), dirty], [checkout()], null]);
    expect(found.unmerged.map((c) => c.checkout)).toEqual(["/wt/a"]);
    expect(found.dirty.map((c) => c.checkout)).toEqual(["/wt/b"]);
    expect(found.unchecked).toBe(true);
  });

  it.each([
    [{ unmerged: [], dirty: [], unchecked: true }, "Archive without checking branches?"],
    [{ unmerged: [checkout()], dirty: [checkout()], unchecked: false }, "Archive with uncommitted changes?"],
    [{ unmerged: [checkout()], dirty: [], unchecked: true }, "Archive with unmerged commits?"],
  ])("the question for %j", (found, title) => {
    expect(promptTitle(found)).toBe(title);
  });

  it.each([
    [0, "Chat archived"],
    [1, "Chat and 1 sub-chat archived"],
    [2, "Chat and 2 sub-chats archived"],
  ])("the toast for %i sub-chats", (n, text) => {
    expect(archivedToastText(n)).toBe(text);
  });
});
