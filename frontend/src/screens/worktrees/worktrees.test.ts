import { describe, expect, it } from "vitest";
import { chatRow } from "../../test/chatRows";
import { baseChat, branchChat, chatsOfWorktree, decodeWorktrees, formErrors, projectsOf, type Worktree } from "./worktrees";

const wt: Worktree = { id: "/r-wt/x", path: "/r-wt/x", branch: "x", base_ref: "main", status: "clean" };

describe("chats of a worktree", () => {
  const rows = [
    chatRow({ sessionId: "in-folder", workspacePath: "/r-wt/x", branch: "x", lastActivityMs: 1 }),
    chatRow({ sessionId: "on-branch", workspacePath: "/r", branch: "x", lastActivityMs: 5 }),
    chatRow({ sessionId: "child", workspacePath: "/r-wt/x", branch: "x", lastActivityMs: 9, parent: { session_id: "in-folder" } }),
    chatRow({ sessionId: "base", workspacePath: "/r", lastActivityMs: 3 }),
    chatRow({ sessionId: "elsewhere", workspacePath: "/q", branch: "x" }),
  ];
  it("counts top-level chats in the folder or on the branch, newest first", () => {
    expect(chatsOfWorktree(rows, "/r", wt).map((r) => r.sessionId)).toEqual(["on-branch", "in-folder"]);
  });
  it("sends a branch review to the chat in the worktree's folder first", () => {
    expect(branchChat(rows, "/r", wt)?.sessionId).toBe("in-folder");
  });
  it("takes the newest branchless chat of the project as the base checkout's", () => {
    expect(baseChat(rows, "/r")?.sessionId).toBe("base");
  });
  it("groups projects by folder, labelled by the first label given, newest first", () => {
    const projects = projectsOf([
      chatRow({ sessionId: "a", workspacePath: "/r", lastActivityMs: 1 }),
      chatRow({ sessionId: "b", workspacePath: "/r", workspaceLabel: "Repo", lastActivityMs: 2 }),
      chatRow({ sessionId: "c", workspacePath: "/q/app/", lastActivityMs: 7 }),
    ]);
    expect(projects).toEqual([
      { path: "/q/app/", label: "app", lastUsedMs: 7 },
      { path: "/r", label: "Repo", lastUsedMs: 2 },
    ]);
  });
});

describe("formErrors", () => {
  it.each([
    { name: "plain branch, no base", branch: "fix/login", base: "", ok: [true, true] },
    { name: "branch read as an option", branch: "-D", base: "", ok: [false, true] },
    { name: "branch with a space", branch: "my fix", base: "", ok: [false, true] },
    { name: "branch ending .lock", branch: "x.lock", base: "", ok: [false, true] },
    { name: "base from a remote", branch: "x", base: "origin/main", ok: [true, true] },
    { name: "base HEAD", branch: "x", base: "HEAD", ok: [true, true] },
    { name: "base as an option", branch: "x", base: "--orphan", ok: [true, false] },
    { name: "base as a revision expression", branch: "x", base: "main^", ok: [true, false] },
  ])("$name", ({ branch, base, ok }) => {
    const errors = formErrors(branch, base);
    expect([errors.branch === null, errors.base === null]).toEqual(ok);
  });
});

describe("decodeWorktrees", () => {
  it("keeps what reads as a worktree, whatever else the list holds", () => {
    expect(decodeWorktrees(undefined)).toEqual([]);
    expect(decodeWorktrees([wt, { path: 3 }, { ...wt, id: "b", status: "weird" }]).map((w) => [w.id, w.status])).toEqual([
      ["/r-wt/x", "clean"],
      ["b", "clean"],
    ]);
  });
});
