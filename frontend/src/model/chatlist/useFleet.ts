// The page's fleet: the chat rows of every machine with deletions and archive holds applied, split
// into what the lists show and what is archived, with the projects, their names, the placeholder
// rows of chats being created and the keyboard order of the sidebar.
//
//   const fleet = useFleet({ hosts, hostConn, hostCompat, openSession, documentForeground });

import { useQueries, useQueryClient, type UseQueryResult } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { archiveReason, holdArchived, useArchiveHolds, withHold } from "../archive/holds";
import { sidebarOrder as orderOf } from "./groups";
import { migrateViewerState } from "./migration";
import { isBlocked, versionsText } from "../../platform/connection/compat";
import { hostLabel } from "../../platform/connection/labels";
import { isConnected } from "../../platform/connection/store";
import { conversationKey, projectKey } from "../../platform/gateway/keys";
import { workspacesQuery } from "../../platform/gateway/queries";
import { settlePlaceholders, startConversation, usePlaceholders, type Placeholder, type StartedConversation } from "./pending";
import type { ChatRow } from "./rows";
import type { HostRecord } from "../../platform/bridge/types";
import { useReusing } from "../../shared/latest";
import { sameItems } from "../../shared/stable";
import { shallow } from "../../shared/store";
import { useSessionRows, type SessionRowsInput } from "./useSessionRows";

export type KeptProject = { hostId: string; path: string; label: string | null };
export type IncompatibleHost = { id: string; label: string; detail: string };

export type PendingConversations = {
  placeholders: Placeholder[];
  start: (hostId: string, origin: string, params: Record<string, unknown>, content: unknown) => Promise<StartedConversation>;
};

export type Fleet = {
  liveRows: ChatRow[];
  fleetRows: ChatRow[];
  archivedRows: ChatRow[];
  keptProjects: KeptProject[];
  projectLabels: ReadonlyMap<string, string>;
  pendingConversations: PendingConversations;
  sidebarRows: ChatRow[];
  sidebarOrder: ChatRow[];
  incompatibleHosts: IncompatibleHost[];
  markDeleted: (hostId: string, sessionId: string) => void;
  holdArchived: typeof holdArchived;
};

type Workspace = { path?: unknown; label?: unknown; hidden_at?: unknown };

export function placeholderRow(p: Placeholder, hostLabelText: string): ChatRow {
  return {
    hostId: p.hostId,
    hostLabel: hostLabelText,
    sessionId: p.id,
    title: p.title,
    workspacePath: p.workspacePath,
    agent_info: p.agent_info,
    model_label: null,
    branch: null,
    model: null,
    usage: null,
    createdAtMs: p.startedAtMs,
    lastSeq: 0,
    workspaceLabel: null,
    hiddenAtMs: null,
    workspaceHiddenAtMs: null,
    pinnedAtMs: null,
    compat: null,
    state: "running",
    pendingApprovals: 0,
    errored: false,
    parent: null,
    unread: false,
    hostUp: true,
    lastActivityMs: p.startedAtMs,
    lastPromptMs: p.startedAtMs,
    pending: true,
  };
}

export function useFleet(input: SessionRowsInput): Fleet {
  const client = useQueryClient();
  const { hosts, hostConn, hostCompat } = input;
  const { rows } = useSessionRows(input);
  const hostIds = useMemo(() => hosts.map((h) => h.id), [hosts]);

  // Deleted chats leave at once; the mark is dropped when the chat leaves its list.
  const [deleted, setDeleted] = useState<ReadonlySet<string>>(() => new Set());
  const markDeleted = useCallback((hostId: string, sessionId: string) => {
    setDeleted((old) => new Set(old).add(conversationKey({ hostId, sessionId })));
  }, []);
  useEffect(() => {
    setDeleted((old) => {
      const kept = [...old].filter((key) => rows.some((r) => conversationKey(r) === key));
      return kept.length === old.size ? old : new Set(kept);
    });
  }, [rows]);

  const holds = useArchiveHolds();
  const [heldCache] = useState(() => new WeakMap<ChatRow, { hold: { at: number | null }; row: ChatRow }>());
  const liveRows = useMemo(() => {
    const out = rows.filter((r) => !deleted.has(conversationKey(r))).map((r) => withHold(r, holds, heldCache));
    return out.length === rows.length && out.every((r, i) => r === rows[i]) ? rows : out;
  }, [rows, deleted, holds, heldCache]);

  // The machines' projects, for the ones that stay listed without live chats.
  const connectedIds = hostIds.filter((id) => isConnected(hostConn[id]));
  const connectedKey = connectedIds.join("\u0000");
  const combineWorkspaces = useCallback((results: UseQueryResult<unknown>[]) => results.map((r) => r.data), []);
  const workspaceData = useQueries({ queries: connectedIds.map((id) => workspacesQuery(id)), combine: combineWorkspaces });
  const keptProjects = useReusing(
    (previous: KeptProject[] | undefined, key: string, data: unknown[]) => {
      const ids = key === "" ? [] : key.split("\u0000");
      const out: KeptProject[] = [];
      ids.forEach((hostId, i) => {
        const list = data[i];
        if (!Array.isArray(list)) return;
        for (const w of list as Workspace[]) {
          if (typeof w?.path !== "string" || typeof w.hidden_at === "number") continue;
          out.push({ hostId, path: w.path, label: typeof w.label === "string" ? w.label : null });
        }
      });
      return previous !== undefined && sameItems(previous, out, shallow) ? previous : out;
    },
    connectedKey,
    workspaceData,
  );

  // A project archived or restored elsewhere shows in the rows first; the projects follow.
  const projectsKey = useMemo(
    () => [...new Set(liveRows.map((r) => `${r.hostId}\u0000${r.workspacePath}\u0000${r.workspaceHiddenAtMs ?? ""}`))].sort().join("\u0001"),
    [liveRows],
  );
  const firstProjects = useRef(true);
  useEffect(() => {
    if (firstProjects.current) {
      firstProjects.current = false;
      return;
    }
    void client.invalidateQueries({ queryKey: ["workspaces"] });
  }, [client, projectsKey]);

  const projectLabels = useReusing(
    (previous: ReadonlyMap<string, string> | undefined, live: ChatRow[], kept: KeptProject[]) => {
      const labels = new Map<string, string>();
      for (const row of live) {
        const key = projectKey(row.hostId, row.workspacePath);
        if (row.workspaceLabel !== null && row.workspaceLabel !== "" && !labels.has(key)) labels.set(key, row.workspaceLabel);
      }
      for (const p of kept) {
        const key = projectKey(p.hostId, p.path);
        if (p.label !== null && p.label !== "" && !labels.has(key)) labels.set(key, p.label);
      }
      return previous !== undefined && shallow(previous, labels) ? previous : labels;
    },
    liveRows,
    keptProjects,
  );

  // Most chats are not archived: the live list then is the fleet itself, and an unchanged split
  // hands back the lists it gave before.
  const { fleetRows, archivedRows } = useReusing(
    (previous: { fleetRows: ChatRow[]; archivedRows: ChatRow[] } | undefined, live: ChatRow[]) => {
      const split: ChatRow[] = [];
      const archived: ChatRow[] = [];
      for (const row of live) (archiveReason(row) === undefined ? split : archived).push(row);
      const fleet = archived.length === 0 ? live : split;
      return {
        fleetRows: previous !== undefined && sameItems(previous.fleetRows, fleet) ? previous.fleetRows : fleet,
        archivedRows: previous !== undefined && sameItems(previous.archivedRows, archived) ? previous.archivedRows : archived,
      };
    },
    liveRows,
  );

  // Viewer state of older pages moves to the machines.
  useEffect(() => {
    void migrateViewerState(client, hostIds, liveRows);
  }, [client, hostIds, liveRows]);

  const placeholders = usePlaceholders();
  useEffect(() => {
    settlePlaceholders((hostId, sessionId) => fleetRows.some((r) => r.hostId === hostId && r.sessionId === sessionId));
  }, [placeholders, fleetRows]);
  const placeholderRows = useMemo(
    () =>
      placeholders
        .filter((p) => p.sessionId === undefined || !fleetRows.some((r) => r.hostId === p.hostId && r.sessionId === p.sessionId))
        .map((p) => placeholderRow(p, hostLabel(p.hostId, hosts))),
    [placeholders, fleetRows, hosts],
  );
  const sidebarRows = useMemo(() => (placeholderRows.length === 0 ? fleetRows : [...placeholderRows, ...fleetRows]), [placeholderRows, fleetRows]);
  const sidebarOrder = useMemo(() => orderOf(sidebarRows, hostIds), [sidebarRows, hostIds]);

  const incompatibleHosts = useReusing(
    (previous: IncompatibleHost[] | undefined, list: readonly HostRecord[], compat: typeof hostCompat, rowsNow: ChatRow[]) => {
      const out = list
        .filter((h) => isBlocked(compat[h.id]) && !rowsNow.some((r) => r.hostId === h.id))
        .map((h) => ({ id: h.id, label: hostLabel(h.id, list), detail: versionsText(compat[h.id] as NonNullable<(typeof compat)[string]>) }));
      return previous !== undefined && sameItems(previous, out, shallow) ? previous : out;
    },
    hosts,
    hostCompat,
    fleetRows,
  );

  const start = useCallback(
    (hostId: string, origin: string, params: Record<string, unknown>, content: unknown) => startConversation(client, hostId, origin, params, content),
    [client],
  );
  const pendingConversations = useMemo(() => ({ placeholders, start }), [placeholders, start]);

  // One object while nothing in it changed: the screens and the context consumers it reaches skip
  // their drawing on its identity.
  return useMemo(
    () => ({
      liveRows,
      fleetRows,
      archivedRows,
      keptProjects,
      projectLabels,
      pendingConversations,
      sidebarRows,
      sidebarOrder,
      incompatibleHosts,
      markDeleted,
      holdArchived,
    }),
    [liveRows, fleetRows, archivedRows, keptProjects, projectLabels, pendingConversations, sidebarRows, sidebarOrder, incompatibleHosts, markDeleted],
  );
}
