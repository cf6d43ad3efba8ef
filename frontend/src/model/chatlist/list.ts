// One long-polled `session.list` per machine: the request (with the fallback for gateways that
// take no long-poll parameters), the refetch interval with its back-off, and the query definition
// that keeps each machine's list in the server-state cache.

import { queryOptions, type QueryClient } from "@tanstack/react-query";
import { isInvalidParams } from "../../platform/bridge/errors";
import { sessionsWithIcons } from "../../platform/gateway/icons";
import { agentsListQuery, wantHiddenSessions } from "../../platform/gateway/queries";
import { sessionList, type Params } from "../../platform/gateway/request";
import type { SessionList, SessionRecord } from "../../platform/gateway/types";
import { cachedSessions, saveSessions } from "../../platform/storage/sessionsCache";
import { isObject } from "../../shared/fields";
import { decodeSessionRecord } from "./sessions";

export type ListCursor = { version: number; includeHidden: boolean };
export type SessionListData = SessionList & { cursor?: ListCursor };

export const LONG_POLL_MS = 20_000;
const AGENTS_WAIT_MS = 2000;

export const sessionsKey = (host: string) => ["sessions", host] as const;

// Machines that refused the long-poll parameters: asked with none at all, for the page's life.
const plainListHosts = new Set<string>();

/** The parameters of the next `session.list` of a machine. */
export function sessionListParams(host: string, cursor: ListCursor | undefined, includeHidden: boolean): Params {
  if (plainListHosts.has(host)) return {};
  if (cursor !== undefined && cursor.includeHidden === includeHidden) {
    return { since_version: cursor.version, wait_ms: LONG_POLL_MS, include_hidden: includeHidden };
  }
  return { include_hidden: includeHidden };
}

export type ListAnswer = { unchanged: true } | { unchanged: false; sessions: SessionRecord[]; cursor?: ListCursor };

export async function fetchSessionList(host: string, cursor: ListCursor | undefined, includeHidden: boolean): Promise<ListAnswer> {
  const params = sessionListParams(host, cursor, includeHidden);
  let result: unknown;
  try {
    result = await sessionList(host, params);
  } catch (error) {
    if (Object.keys(params).length === 0 || !isInvalidParams(error)) throw error;
    plainListHosts.add(host);
    result = await sessionList(host, {});
  }
  return decodeListAnswer(result, includeHidden);
}

/** A `session.list` answer that cannot be read fails the fetch, like a refusal. */
export class UnreadableListError extends Error {
  constructor() {
    super("The machine’s list of chats could not be read.");
    this.name = "UnreadableListError";
  }
}

const optionalFields: ReadonlyArray<[string, (value: unknown) => boolean]> = [
  ["title", (v) => v === null || typeof v === "string"],
  ["state", (v) => typeof v === "string"],
  ["last_seq", (v) => typeof v === "number" && Number.isFinite(v)],
  ["last_prompt_ms", (v) => typeof v === "number" && Number.isFinite(v)],
];

/**
 * One entry of a machine's list: a chat with an id and a folder; anything else is dropped. A
 * mistyped optional detail is left out rather than carried to the rows that draw it.
 */
export function decodeListEntry(value: unknown): SessionRecord | null {
  if (!isObject(value) || typeof value.workspace_path !== "string") return null;
  const session = decodeSessionRecord(value);
  if (session === null) return null;
  for (const [field, fits] of optionalFields) {
    if (field in session && !fits(session[field])) delete session[field];
  }
  return session;
}

/** A whole `session.list` answer: each bad entry dropped, its neighbours kept; a bad answer throws. */
export function decodeListAnswer(result: unknown, includeHidden: boolean): ListAnswer {
  if (!isObject(result)) throw new UnreadableListError();
  if (result.unchanged === true) return { unchanged: true };
  if (!Array.isArray(result.sessions)) throw new UnreadableListError();
  const sessions: SessionRecord[] = [];
  for (const entry of result.sessions) {
    const session = decodeListEntry(entry);
    if (session !== null) sessions.push(session);
  }
  const version = result.list_version;
  return typeof version === "number" && Number.isFinite(version)
    ? { unchanged: false, sessions, cursor: { version, includeHidden } }
    : { unchanged: false, sessions };
}

/** 1 s after a success; after n failures in a row 12 s, 24 s, 48 s, then 60 s. */
export function sessionsRefetchInterval(failuresInARow: number): number {
  return failuresInARow <= 0 ? 1000 : Math.min(6000 * 2 ** failuresInARow, 60_000);
}

const failures = new Map<string, number>();
const fetchedOnce = new Set<string>();

const hasNoIcon = (s: SessionRecord) => s.agent_info != null && s.agent_info.icon_light == null && s.agent_info.icon_dark == null;

function atMost<T>(promise: Promise<T>, ms: number): Promise<void> {
  return new Promise<void>((done) => {
    const timer = setTimeout(done, ms);
    promise.then(
      () => {
        clearTimeout(timer);
        done();
      },
      () => {
        clearTimeout(timer);
        done();
      },
    );
  });
}

async function fetchForQuery(client: QueryClient, host: string): Promise<SessionListData> {
  const previous = client.getQueryData<SessionListData>(sessionsKey(host));
  const first = !fetchedOnce.has(host);
  fetchedOnce.add(host);
  // The first time, agent icons are wanted before the rows first show.
  const agents = first ? atMost(client.fetchQuery(agentsListQuery(host)), AGENTS_WAIT_MS) : undefined;
  let answer: ListAnswer;
  try {
    answer = await fetchSessionList(host, previous?.cursor, wantHiddenSessions());
  } catch (error) {
    failures.set(host, (failures.get(host) ?? 0) + 1);
    throw error;
  }
  failures.set(host, 0);
  await agents;
  if (answer.unchanged) return previous ?? { hostId: host, sessions: [] };
  const sessions = sessionsWithIcons(host, answer.sessions);
  if (!first && sessions.some(hasNoIcon)) void client.prefetchQuery(agentsListQuery(host));
  saveSessions(host, sessions);
  return answer.cursor === undefined ? { hostId: host, sessions } : { hostId: host, sessions, cursor: answer.cursor };
}

export const sessionsQuery = (client: QueryClient, host: string, enabled: boolean) => {
  const cached = cachedSessions(host);
  return queryOptions({
    queryKey: sessionsKey(host),
    queryFn: () => fetchForQuery(client, host),
    enabled,
    initialData: cached === undefined ? undefined : ({ hostId: host, sessions: cached.sessions } as SessionListData),
    initialDataUpdatedAt: cached?.fetchedAtMs,
    refetchInterval: () => sessionsRefetchInterval(failures.get(host) ?? 0),
    refetchIntervalInBackground: true,
    refetchOnWindowFocus: false,
    retry: false,
  });
};
