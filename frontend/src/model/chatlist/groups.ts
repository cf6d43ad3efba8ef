// How chat rows are grouped for the lists: by machine and project (the folder a chat works in),
// pinned chats first, chats started by other chats under their parent; and the one keyboard
// order that follows from it.

import { isBlocked, type CompatRecord } from "../../platform/connection/compat";
import { isUp, type ConnectionRecord } from "../../platform/connection/store";
import { projectKey } from "../../platform/gateway/keys";
import type { ChatRow } from "./rows";

export type ProjectLabels = ReadonlyMap<string, string>;

/** The last path component, trailing slashes removed (the whole text when nothing is left). */
export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  if (trimmed === "") return path;
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

export function projectLabel(labels: ProjectLabels, hostId: string, path: string): string {
  const label = labels.get(projectKey(hostId, path));
  if (label !== undefined && label !== "") return label;
  const base = baseName(path);
  return base !== "" ? base : path;
}

export function chatTitle(title: string | null | undefined): string {
  const trimmed = (title ?? "").trim();
  return trimmed === "" ? "New chat" : trimmed;
}

/** "↑ " and the parent's title for a chat started by another one. */
export function parentLabel(row: Pick<ChatRow, "parent">): string | undefined {
  if (typeof row.parent?.session_id !== "string" || row.parent.session_id === "") return undefined;
  const title = (row.parent.title ?? "").trim();
  return `↑ ${title === "" ? "Untitled chat" : title}`;
}

export type ChatTree<R> = { roots: R[]; children: Map<string, R[]> };

/** Roots and children: a row is a child when its parent is another row of the same list (by chat id). */
export function chatTree<R extends Pick<ChatRow, "sessionId" | "parent">>(rows: readonly R[]): ChatTree<R> {
  const ids = new Set(rows.map((r) => r.sessionId));
  const roots: R[] = [];
  const children = new Map<string, R[]>();
  for (const row of rows) {
    const parent = row.parent?.session_id;
    if (typeof parent === "string" && parent !== row.sessionId && ids.has(parent)) {
      const list = children.get(parent);
      if (list === undefined) children.set(parent, [row]);
      else list.push(row);
    } else {
      roots.push(row);
    }
  }
  return { roots, children };
}

/** Every chat below a chat, breadth first, each once, the chat itself left out. */
export function descendants<R extends Pick<ChatRow, "sessionId" | "parent">>(rows: readonly R[], sessionId: string): R[] {
  const { children } = chatTree(rows);
  const out: R[] = [];
  const seen = new Set([sessionId]);
  const queue = [sessionId];
  while (queue.length > 0) {
    for (const child of children.get(queue.shift() as string) ?? []) {
      if (seen.has(child.sessionId)) continue;
      seen.add(child.sessionId);
      out.push(child);
      queue.push(child.sessionId);
    }
  }
  return out;
}

const byPromptNewest = <R extends Pick<ChatRow, "lastPromptMs">>(rows: readonly R[]) =>
  [...rows].sort((a, b) => b.lastPromptMs - a.lastPromptMs);

export type ProjectGroup<R> = { name: string; path: string; rows: R[] };

export function groupByProject<R extends Pick<ChatRow, "workspacePath" | "lastPromptMs">>(rows: readonly R[]): ProjectGroup<R>[] {
  const groups = new Map<string, ProjectGroup<R>>();
  for (const row of byPromptNewest(rows)) {
    let group = groups.get(row.workspacePath);
    if (group === undefined) groups.set(row.workspacePath, (group = { name: baseName(row.workspacePath), path: row.workspacePath, rows: [] }));
    group.rows.push(row);
  }
  return [...groups.values()];
}

export function pinnedFirst<R extends Pick<ChatRow, "pinnedAtMs">>(rows: readonly R[]): R[] {
  return [...rows.filter((r) => r.pinnedAtMs !== null), ...rows.filter((r) => r.pinnedAtMs === null)];
}

type Row = ChatRow;

/** The machines in order: the given ones first, then any other that has rows, in first-seen order. */
function machineOrder(rows: readonly Row[], hostIds: readonly string[]): string[] {
  const order = [...hostIds];
  const known = new Set(order);
  for (const row of rows) {
    if (known.has(row.hostId)) continue;
    known.add(row.hostId);
    order.push(row.hostId);
  }
  return order;
}

export type MachineGroup = { hostId: string; projects: ProjectGroup<Row>[]; children: Map<string, Row[]> };

export function sidebarGroups(rows: readonly Row[], hostIds: readonly string[]): MachineGroup[] {
  const { roots, children } = chatTree(rows);
  return machineOrder(roots, hostIds).map((hostId) => {
    const own = roots.filter((r) => r.hostId === hostId);
    const projects = groupByProject(own).map((p) => ({ ...p, rows: pinnedFirst(p.rows) }));
    const kids = new Map<string, Row[]>();
    for (const root of own) {
      const list = children.get(root.sessionId);
      if (list !== undefined) kids.set(root.sessionId, byPromptNewest(list));
    }
    return { hostId, projects, children: kids };
  });
}

export type SidebarProject = ProjectGroup<Row> & { hostId: string; children: Map<string, Row[]>; newest: number };

/** Every machine's projects in one list, the project with the newest prompt first. */
export function sidebarProjects(rows: readonly Row[], hostIds: readonly string[]): SidebarProject[] {
  const projects = sidebarGroups(rows, hostIds).flatMap((group) =>
    group.projects.map((p) => ({
      ...p,
      hostId: group.hostId,
      children: group.children,
      newest: Math.max(-Infinity, ...p.rows.map((r) => r.lastPromptMs)),
    })),
  );
  return projects.map((p, i) => ({ p, i })).sort((a, b) => b.p.newest - a.p.newest || a.i - b.i).map(({ p }) => p);
}

/** The keyboard order: each project's root rows, each followed by its direct children; no placeholders. */
export function sidebarOrder(rows: readonly Row[], hostIds: readonly string[]): Row[] {
  const out: Row[] = [];
  for (const project of sidebarProjects(rows, hostIds)) {
    for (const root of project.rows) {
      if (root.pending !== true) out.push(root);
      for (const child of project.children.get(root.sessionId) ?? []) if (child.pending !== true) out.push(child);
    }
  }
  return out;
}

export function firstTen<R>(order: readonly R[]): R[] {
  return order.slice(0, 10);
}

export type RecentProject = {
  hostId: string;
  hostLabel: string;
  workspacePath: string;
  label: string;
  vozozor: string;
  lastUsedMs: number;
};

export function recentProjects(
  rows: readonly Row[],
  conn: Readonly<Record<string, ConnectionRecord>>,
  compat: Readonly<Record<string, CompatRecord>>,
  limit = 5,
): RecentProject[] {
  const usable = rows.filter((r) => r.pending !== true && isUp(conn[r.hostId]) && !isBlocked(compat[r.hostId]));
  const labels = new Map<string, string>();
  for (const row of usable) {
    const key = projectKey(row.hostId, row.workspacePath);
    if (row.workspaceLabel !== null && row.workspaceLabel !== "" && !labels.has(key)) labels.set(key, row.workspaceLabel);
  }
  const projects = new Map<string, { entry: RecentProject; newestCreated: number }>();
  for (const row of usable) {
    const key = projectKey(row.hostId, row.workspacePath);
    const vozozor = typeof row.agent_info?.id === "string" ? row.agent_info.id : "";
    const known = projects.get(key);
    if (known === undefined) {
      projects.set(key, {
        entry: {
          hostId: row.hostId,
          hostLabel: row.hostLabel,
          workspacePath: row.workspacePath,
          label: projectLabel(labels, row.hostId, row.workspacePath),
          vozozor,
          lastUsedMs: row.lastActivityMs,
        },
        newestCreated: row.createdAtMs,
      });
      continue;
    }
    known.entry.lastUsedMs = Math.max(known.entry.lastUsedMs, row.lastActivityMs);
    if (row.createdAtMs > known.newestCreated) {
      known.newestCreated = row.createdAtMs;
      known.entry.vozozor = vozozor;
    }
  }
  return [...projects.values()]
    .map((p) => p.entry)
    .sort((a, b) => b.lastUsedMs - a.lastUsedMs)
    .slice(0, Math.max(0, limit));
}
