import { describe, expect, it } from "vitest";
import type { ChatRow } from "../../model/chatlist/rows";
import { buildSidebarModel, collapsedSummary, combinedMark, visibleRootCount } from "./model";

function row(sessionId: string, fields: Partial<ChatRow> = {}): ChatRow {
  const base = {
    hostId: "local",
    hostLabel: "This machine",
    sessionId,
    title: sessionId,
    workspacePath: "/w/web",
    agent_info: { id: "a" },
    createdAtMs: 0,
    workspaceLabel: null,
    hiddenAtMs: null,
    workspaceHiddenAtMs: null,
    pinnedAtMs: null,
    state: "idle",
    pendingApprovals: 0,
    errored: false,
    parent: null,
    unread: false,
    hostUp: true,
    lastActivityMs: 0,
    lastPromptMs: 0,
  };
  return { ...base, ...fields } as ChatRow;
}

const eight = (fields: (i: number) => Partial<ChatRow> = () => ({})) =>
  Array.from({ length: 8 }, (_, i) => row(`c${i + 1}`, { lastPromptMs: 100 - i, ...fields(i) }));
const project = (rows: ChatRow[]) => ({ rows, children: new Map<string, ChatRow[]>() });

describe("how many chats a project shows", () => {
  it.each([
    ["five when none is marked, pinned or open", eight(), null, 5],
    ["up to the seventh when it is marked", eight((i) => (i === 6 ? { unread: true } : {})), null, 7],
    ["up to the open chat beyond the fifth", eight(), { hostId: "local", sessionId: "c8" }, 8],
    ["up to a pinned one", eight((i) => (i === 5 ? { pinnedAtMs: 1 } : {})), null, 6],
    ["all of a short project", eight().slice(0, 3), null, 3],
  ])("%s", (_, rows, active, count) => {
    expect(visibleRootCount(project(rows), active)).toBe(count);
  });

  it("a parent carries the stronger mark of its forks", () => {
    const parent = row("p", { unread: true });
    expect(combinedMark(parent, [row("k", { state: "running" })])).toBe("running");
    expect(combinedMark(parent, [row("k", { pendingApprovals: 1 })])).toBe("needs_action");
    expect(combinedMark(row("p"), [])).toBe("none");
  });

  it("a collapsed project sums up its chats, forks included", () => {
    const rows = [row("a", { pendingApprovals: 1 }), row("b", { unread: true }), row("c", { state: "running" })];
    const children = new Map([["c", [row("d", { pending: true }), row("e", { unread: true })]]]);
    expect(collapsedSummary({ rows, children })).toEqual({ text: "1 waiting · 2 unread · 2 working", mark: "needs_action" });
  });
});

describe("buildSidebarModel", () => {
  const conn = { local: { connected: true, healthy: true } };
  it("lists projects by newest prompt across machines, then projects without chats, named by their labels", () => {
    const model = buildSidebarModel({
      rows: [row("a", { lastPromptMs: 10 }), row("b", { hostId: "p2p:x", workspacePath: "/b", lastPromptMs: 20, hostLabel: "Laptop" })],
      archivedRows: [
        row("gone", { workspacePath: "/emptied", hiddenAtMs: 5 }),
        row("project-gone", { workspacePath: "/archived", workspaceHiddenAtMs: 5 }),
      ],
      keptProjects: [{ hostId: "local", path: "/kept" }, { hostId: "local", path: "/w/web" }],
      hosts: [{ id: "local", label: "local", kind: "local" }],
      conn: { ...conn, "p2p:x": { connected: false, healthy: true }, "p2p:old": { connected: false, healthy: true } },
      incompatibleHosts: [{ id: "p2p:old", label: "Old box", detail: "gateway 0.0.1 · app expects 0.1.1" }],
      projectLabels: new Map([["local\u0000/kept", "Kept project"]]),
    });
    expect(model.projects.map((p) => [p.hostId, p.path, p.name, p.rows.length])).toEqual([
      ["p2p:x", "/b", "b", 1],
      ["local", "/w/web", "web", 1],
      ["local", "/kept", "Kept project", 0],
      ["local", "/emptied", "emptied", 0],
    ]);
    expect(model.hosts.map((h) => [h.id, h.label, h.health, h.blocked !== undefined])).toEqual([
      ["local", "This machine", "up", false],
      ["p2p:x", "Laptop", "offline", false],
      ["p2p:old", "Old box", "offline", true],
    ]);
  });

  it("names a machine nobody labelled by the start of its endpoint id, listed or known only from its chats", () => {
    const model = buildSidebarModel({
      rows: [row("a", { hostId: "p2p:9be1c04d77aa0f3e", hostLabel: "" }), row("b", { hostId: "p2p:5d0e8a61c2f94b7a", hostLabel: "" })],
      archivedRows: [],
      keptProjects: [],
      hosts: [{ id: "p2p:9be1c04d77aa0f3e", label: "", kind: "p2p" }],
      conn: {},
      incompatibleHosts: [],
      projectLabels: new Map(),
    });
    expect(model.hosts.map((h) => h.label)).toEqual(["9be1c04d77…", "5d0e8a61c2…"]);
  });
});
