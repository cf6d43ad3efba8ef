// What the "@" picker reads besides its own queries: every machine's chat list as the page holds
// it (the cached session lists), and the search of workspace files.

import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { errorText } from "../../platform/bridge/errors";
import { fsSearch } from "../../platform/gateway/request";
import type { SessionList, SessionRecord } from "../../platform/gateway/types";
import type { ListedChat } from "./options";

const text = (v: unknown) => (typeof v === "string" ? v : null);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

export function listedChat(hostId: string, s: SessionRecord): ListedChat {
  return {
    hostId,
    id: s.id,
    title: text(s.title),
    agentId: text(s.agent_info?.id),
    agentName: text(s.agent_info?.display_name),
    workspacePath: text(s.workspace_path),
    workspaceLabel: text(s.workspace_label),
    archived: s.archived_at != null || s.archived === true,
    hidden: s.hidden === true || s.hidden_at != null,
    lastPromptMs: num(s.last_prompt_ms),
    lastActivityMs: num(s.last_activity_ms),
    createdAtMs: num(s.created_at_ms),
  };
}

export type HostSession = { hostId: string; session: SessionRecord };

/** Every session record of every machine whose session list is in the cache. */
export function useAllSessions(): HostSession[] {
  const client = useQueryClient();
  const cache = client.getQueryCache();
  const version = useSyncExternalStore(
    (onChange) =>
      cache.subscribe((event) => {
        if (event.query.queryKey[0] === "sessions") onChange();
      }),
    () => cache.findAll({ queryKey: ["sessions"] }).reduce((n, q) => n + q.state.dataUpdatedAt, 0),
  );
  return useMemo(() => {
    void version;
    const sessions: HostSession[] = [];
    for (const [key, data] of client.getQueriesData<SessionList>({ queryKey: ["sessions"] })) {
      const host = typeof key[1] === "string" ? key[1] : null;
      if (host === null || key.length !== 2 || data === undefined || !Array.isArray(data.sessions)) continue;
      for (const session of data.sessions) if (typeof session?.id === "string") sessions.push({ hostId: host, session });
    }
    return sessions;
    // `version` changes whenever a session list in the cache does.
  }, [client, version]);
}

/** Every chat of every machine whose session list is in the cache. */
export function useAllChats(): ListedChat[] {
  const sessions = useAllSessions();
  return useMemo(() => sessions.map(({ hostId, session }) => listedChat(hostId, session)), [sessions]);
}

export type FileHit = { path: string };
export type FileSearch = { loading: boolean; error: string | null; files: FileHit[]; workspacePath: string | null; truncated: boolean };

const SEARCH_DELAY_MS = 100;

/** `fs.search` 100 ms after the query last changed; a newer query discards older answers. */
export function useFileSearch(scope: { hostId: string; sessionId?: string; workspacePath?: string } | undefined, query: string, enabled: boolean): FileSearch {
  const [state, setState] = useState<FileSearch>({ loading: false, error: null, files: [], workspacePath: null, truncated: false });
  const latest = useRef(0);
  const host = scope?.hostId;
  const session = scope?.sessionId;
  const folder = scope?.workspacePath;
  useEffect(() => {
    if (!enabled || host === undefined) return;
    const ticket = ++latest.current;
    setState((s) => ({ ...s, loading: true }));
    const timer = setTimeout(() => {
      const params: Record<string, unknown> = session !== undefined ? { session_id: session, query } : { workspace_path: folder, query };
      fsSearch(host, params).then(
        (result) => {
          if (ticket !== latest.current) return;
          const files = Array.isArray(result?.files) ? (result.files as unknown[]).filter((f): f is FileHit => typeof (f as FileHit)?.path === "string") : [];
          setState({ loading: false, error: null, files, workspacePath: text(result?.workspace_path), truncated: result?.truncated === true });
        },
        (error: unknown) => {
          if (ticket !== latest.current) return;
          setState({ loading: false, error: errorText(error), files: [], workspacePath: null, truncated: false });
        },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [enabled, host, session, folder, query]);
  return state;
}
