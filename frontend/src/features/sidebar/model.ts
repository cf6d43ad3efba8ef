// What the sidebar draws, derived from the chat rows: every machine's projects in one list (the
// one with the newest prompt first, projects without chats last), their names, the machines with
// their health, and which chats of a project show while it is not expanded.

import { baseName, sidebarProjects } from "../../model/chatlist/groups";
import { hostLabel, machineLabel } from "../../platform/connection/labels";
import { healthOf, HEALTH_WORDS, type ConnectionRecord, type Health } from "../../platform/connection/store";
import { projectKey } from "../../platform/gateway/keys";
import type { ChatRow } from "../../model/chatlist/rows";
import { chatMark, marksSummary, strongerMark, type ChatMark } from "../../model/attention/marks";

export type SidebarProjectModel = {
  hostId: string;
  path: string;
  name: string;
  rows: ChatRow[];
  children: Map<string, ChatRow[]>;
  host: SidebarHost | undefined;
};

export type SidebarHost = {
  id: string;
  label: string;
  kind: string | undefined;
  health: Health;
  blocked: { id: string; label: string; detail: string } | undefined;
};

export type SidebarModel = { projects: SidebarProjectModel[]; hosts: SidebarHost[]; health: Map<string, Health> };

export type SidebarModelInput = {
  rows: readonly ChatRow[];
  archivedRows: readonly ChatRow[];
  keptProjects: ReadonlyArray<{ hostId: string; path: string }>;
  hosts: ReadonlyArray<{ id: string; label: string; kind?: string }>;
  conn: Readonly<Record<string, ConnectionRecord>>;
  incompatibleHosts: ReadonlyArray<{ id: string; label: string; detail: string }>;
  projectLabels: ReadonlyMap<string, string>;
};

export function buildSidebarModel(input: SidebarModelInput): SidebarModel {
  const hostIds = input.hosts.map((h) => h.id);
  const grouped = sidebarProjects([...input.rows], hostIds);
  const projects: Array<Omit<SidebarProjectModel, "name" | "host">> = grouped.map((p) => ({
    hostId: p.hostId,
    path: p.path,
    rows: p.rows,
    children: p.children,
  }));
  const listed = new Set(projects.map((p) => projectKey(p.hostId, p.path)));
  const addEmpty = (hostId: string, path: string) => {
    const key = projectKey(hostId, path);
    if (listed.has(key)) return;
    listed.add(key);
    projects.push({ hostId, path, rows: [], children: new Map() });
  };
  for (const p of input.keptProjects) addEmpty(p.hostId, p.path);
  for (const row of input.archivedRows) if (row.workspaceHiddenAtMs === null) addEmpty(row.hostId, row.workspacePath);

  // Machines: the host list, then any other machine of the projects, then other blocked ones.
  const order: string[] = [];
  const seen = new Set<string>();
  const add = (id: string) => {
    if (seen.has(id)) return;
    seen.add(id);
    order.push(id);
  };
  hostIds.forEach(add);
  projects.forEach((p) => add(p.hostId));
  input.incompatibleHosts.forEach((h) => add(h.id));
  const health = new Map<string, Health>();
  const hosts = order.map((id): SidebarHost => {
    const host = input.hosts.find((h) => h.id === id);
    const blocked = input.incompatibleHosts.find((h) => h.id === id);
    const label =
      host?.label ??
      blocked?.label ??
      input.rows.find((r) => r.hostId === id)?.hostLabel ??
      input.archivedRows.find((r) => r.hostId === id)?.hostLabel ??
      hostLabel(id, []);
    const h = healthOf(input.conn[id]);
    health.set(id, h);
    return { id, label: machineLabel(label, host?.kind, id), kind: host?.kind, health: h, blocked };
  });
  const byId = new Map(hosts.map((h) => [h.id, h]));
  return {
    projects: projects.map((p) => {
      const label = input.projectLabels.get(projectKey(p.hostId, p.path));
      const base = baseName(p.path);
      return { ...p, name: label !== undefined && label !== "" ? label : base !== "" ? base : p.path, host: byId.get(p.hostId) };
    }),
    hosts,
    health,
  };
}

/** A row's mark combined with its children's (the stronger wins). */
export function combinedMark(row: ChatRow, children: readonly ChatRow[] | undefined): ChatMark {
  let mark = chatMark(row);
  for (const child of children ?? []) mark = strongerMark(mark, chatMark(child));
  return mark === "review" ? "none" : mark;
}

/** How many root rows a project shows while not expanded: five, or up to the last one that must show. */
export function visibleRootCount(project: Pick<SidebarProjectModel, "rows" | "children">, active: { hostId: string; sessionId: string } | null): number {
  let last = -1;
  project.rows.forEach((row, i) => {
    const isActive = active !== null && active.hostId === row.hostId && active.sessionId === row.sessionId;
    if (row.pinnedAtMs !== null || combinedMark(row, project.children.get(row.sessionId)) !== "none" || isActive) last = i;
  });
  return Math.min(project.rows.length, Math.max(5, last + 1));
}

/** Every chat of a project, forks included. */
export function projectChats(project: Pick<SidebarProjectModel, "rows" | "children">): ChatRow[] {
  const out: ChatRow[] = [];
  const walk = (row: ChatRow) => {
    out.push(row);
    for (const child of project.children.get(row.sessionId) ?? []) walk(child);
  };
  project.rows.forEach(walk);
  return out;
}

/** The header's summary of a collapsed project: "2 waiting · 1 unread · 3 working". */
export function collapsedSummary(project: Pick<SidebarProjectModel, "rows" | "children">): { text: string; mark: ChatMark } {
  const marks = projectChats(project).map((r) => chatMark(r));
  const summary = marksSummary(marks.filter((m) => m !== "review"));
  return summary;
}

/** The health words of a machine: "connected", "unhealthy", "offline". */
export function hostHealthWords(_hostId: string, health: Health): string {
  return HEALTH_WORDS[health];
}
