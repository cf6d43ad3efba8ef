import { describe, expect, it } from "vitest";
import type { ChatRow } from "./rows";
import {
  baseName,
  chatTitle,
  chatTree,
  descendants,
  groupByProject,
  parentLabel,
  pinnedFirst,
  projectLabel,
  recentProjects,
  sidebarOrder,
  sidebarProjects,
} from "./groups";

function row(sessionId: string, fields: Partial<ChatRow> = {}): ChatRow {
  return {
    hostId: "local",
    hostLabel: "This machine",
    sessionId,
    title: sessionId,
    workspacePath: "/w/web",
    agent_info: { id: "a" },
    model_label: null,
    branch: null,
    model: null,
    usage: null,
    createdAtMs: 0,
    lastSeq: 0,
    workspaceLabel: null,
    hiddenAtMs: null,
    workspaceHiddenAtMs: null,
    pinnedAtMs: null,
    compat: null,
    state: "idle",
    pendingApprovals: 0,
    errored: false,
    parent: null,
    unread: false,
    hostUp: true,
    lastActivityMs: 0,
    lastPromptMs: 0,
    ...fields,
  };
}

const ids = (rows: readonly ChatRow[]) => rows.map((r) => r.sessionId);

describe("names", () => {
  it.each([
    ["/w/web", "web"],
    ["/w/web///", "web"],
    ["/", "/"],
    ["web", "web"],
  ])("baseName(%j) is %j", (path, name) => {
    expect(baseName(path)).toBe(name);
  });

  it("a project label wins over the folder name", () => {
    const labels = new Map([["local\u0000/w/web", "Website"]]);
    expect(projectLabel(labels, "local", "/w/web")).toBe("Website");
    expect(projectLabel(labels, "p2p:x", "/w/web")).toBe("web");
    expect(projectLabel(labels, "local", "///")).toBe("///");
  });

  it.each([
    ["  Fix  ", "Fix"],
    ["   ", "New chat"],
    [null, "New chat"],
  ])("chatTitle(%j)", (title, shown) => {
    expect(chatTitle(title)).toBe(shown);
  });

  it("names the parent of a fork", () => {
    expect(parentLabel(row("c", { parent: { session_id: "p", title: "Plan" } }))).toBe("↑ Plan");
    expect(parentLabel(row("c", { parent: { session_id: "p", title: " " } }))).toBe("↑ Untitled chat");
    expect(parentLabel(row("c"))).toBeUndefined();
  });
});

describe("the parent tree", () => {
  const rows = [
    row("root"),
    row("child", { parent: { session_id: "root" } }),
    row("grandchild", { parent: { session_id: "child" } }),
    row("orphan", { parent: { session_id: "archived-parent" } }),
    row("self", { parent: { session_id: "self" } }),
    row("child2", { parent: { session_id: "root" } }),
  ];

  it("a chat whose parent is not listed, or is itself, is a root", () => {
    const tree = chatTree(rows);
    expect(ids(tree.roots)).toEqual(["root", "orphan", "self"]);
    expect(ids(tree.children.get("root") ?? [])).toEqual(["child", "child2"]);
  });

  it("descendants go breadth first, without the chat itself", () => {
    expect(ids(descendants(rows, "root"))).toEqual(["child", "child2", "grandchild"]);
    expect(descendants(rows, "grandchild")).toEqual([]);
  });

  it("a cycle of parents ends", () => {
    const cycle = [row("a", { parent: { session_id: "b" } }), row("b", { parent: { session_id: "a" } })];
    expect(ids(descendants(cycle, "a"))).toEqual(["b"]);
  });
});

describe("grouping", () => {
  it("groups by folder in the order of the newest prompt, pinned chats first within a project", () => {
    const rows = [
      row("old-pinned", { pinnedAtMs: 1, lastPromptMs: 10 }),
      row("api-new", { workspacePath: "/w/api", lastPromptMs: 50 }),
      row("web-new", { lastPromptMs: 40 }),
      row("web-older", { lastPromptMs: 20 }),
    ];
    expect(groupByProject(rows).map((g) => [g.name, ids(g.rows)])).toEqual([
      ["api", ["api-new"]],
      ["web", ["web-new", "web-older", "old-pinned"]],
    ]);
    expect(ids(pinnedFirst(groupByProject(rows)[1]?.rows ?? []))).toEqual(["old-pinned", "web-new", "web-older"]);
  });

  it("projects of two machines interleave by their newest prompt, not by machine", () => {
    const rows = [
      row("a1", { hostId: "local", workspacePath: "/a", lastPromptMs: 10 }),
      row("b1", { hostId: "p2p:x", workspacePath: "/b", lastPromptMs: 30 }),
      row("c1", { hostId: "local", workspacePath: "/c", lastPromptMs: 20 }),
    ];
    expect(sidebarProjects(rows, ["local", "p2p:x"]).map((p) => `${p.hostId} ${p.path}`)).toEqual(["p2p:x /b", "local /c", "local /a"]);
  });

  it("the keyboard order puts direct children after their parent and leaves out placeholders and grandchildren", () => {
    const rows = [
      row("pending-1", { pending: true, lastPromptMs: 99 }),
      row("root", { lastPromptMs: 50 }),
      row("kid-old", { parent: { session_id: "root" }, lastPromptMs: 10 }),
      row("kid-new", { parent: { session_id: "root" }, lastPromptMs: 30 }),
      row("grandkid", { parent: { session_id: "kid-new" }, lastPromptMs: 40 }),
      row("other", { lastPromptMs: 20 }),
    ];
    expect(ids(sidebarOrder(rows, ["local"]))).toEqual(["root", "kid-new", "kid-old", "other"]);
  });
});

describe("recentProjects", () => {
  const up = { local: { connected: true, healthy: true }, "p2p:x": { connected: true, healthy: true } };
  const rows = [
    row("w1", { lastActivityMs: 10, createdAtMs: 1, agent_info: { id: "old-agent" }, workspaceLabel: "Website" }),
    row("w2", { lastActivityMs: 30, createdAtMs: 5, agent_info: { id: "new-agent" } }),
    row("x1", { hostId: "p2p:x", workspacePath: "/x", lastActivityMs: 20 }),
  ];

  it("one entry per project with its newest use and the agent of its newest chat", () => {
    expect(recentProjects(rows, up, {})).toEqual([
      { hostId: "local", hostLabel: "This machine", workspacePath: "/w/web", label: "Website", vozozor: "new-agent", lastUsedMs: 30 },
      { hostId: "p2p:x", hostLabel: "This machine", workspacePath: "/x", label: "x", vozozor: "a", lastUsedMs: 20 },
    ]);
  });

  it("leaves out machines that are down or blocked, and keeps to the limit", () => {
    expect(recentProjects(rows, up, { local: { status: "too_old" } }, 5).map((p) => p.hostId)).toEqual(["p2p:x"]);
    expect(recentProjects(rows, { local: { connected: true, healthy: false } }, {}, 1)).toEqual([]);
    expect(recentProjects(rows, up, {}, 1)).toHaveLength(1);
  });
});
