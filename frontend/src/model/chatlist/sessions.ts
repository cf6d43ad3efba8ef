// Edits the page makes to a cached session list (["sessions", host]) ahead of the daemon's answer,
// so that a change shows at once and is put back when the daemon refuses it.

import type { QueryClient } from "@tanstack/react-query";
import { applyAttention } from "../attention/store";
import { sessionWithIcons } from "../../platform/gateway/icons";
import { isObject } from "../../shared/fields";
import type { AgentInfo, SessionList, SessionRecord } from "../../platform/gateway/types";

const listKey = (host: string) => ["sessions", host] as const;

/**
 * A session record a machine answered (`session.create`, `session.fork`), checked: null without an
 * id; a missing folder, agent or creation time reads as empty.
 */
export function decodeSessionRecord(value: unknown): SessionRecord | null {
  if (!isObject(value) || typeof value.id !== "string" || value.id === "") return null;
  const agent: AgentInfo = isObject(value.agent_info) && typeof value.agent_info.id === "string" ? { ...value.agent_info, id: value.agent_info.id } : { id: "" };
  const created = typeof value.created_at_ms === "number" && Number.isFinite(value.created_at_ms) ? value.created_at_ms : 0;
  return { ...value, id: value.id, workspace_path: typeof value.workspace_path === "string" ? value.workspace_path : "", agent_info: agent, created_at_ms: created };
}

/** The record of an answer that must hold one; a malformed answer is an error to show. */
export function sessionFromAnswer(value: unknown): SessionRecord {
  const session = decodeSessionRecord(value);
  if (session === null) throw new Error("The machine’s answer named no chat.");
  return session;
}

/** Puts the session at the end of the host's list (replacing one with its id) and fetches the list again. */
export function upsertSession(client: QueryClient, host: string, session: SessionRecord): void {
  const filled = sessionWithIcons(host, session);
  client.setQueryData<SessionList>(listKey(host), (old) => ({
    hostId: host,
    sessions: [...(old?.sessions ?? []).filter((s) => s.id !== session.id), filled],
  }));
  void client.invalidateQueries({ queryKey: listKey(host) });
}

/**
 * Shows the chat as running from the moment its prompt was accepted; `observedSeq` is the chat's
 * status sequence as known before the prompt went out.
 */
export function markPromptSent(
  client: QueryClient,
  host: string,
  sessionId: string,
  observedSeq: number,
  at: number = Date.now(),
): void {
  applyAttention({ hostId: host, sessionId }, { type: "prompt_accepted", observedSeq });
  // A list fetched before the prompt would overwrite the running state.
  void client.cancelQueries({ queryKey: listKey(host) });
  client.setQueryData<SessionList>(listKey(host), (old) => {
    if (old === undefined || !old.sessions.some((s) => s.id === sessionId)) return old;
    return {
      ...old,
      sessions: old.sessions.map((s) =>
        s.id === sessionId ? { ...s, state: "running", last_prompt_ms: Math.max(s.last_prompt_ms ?? 0, at) } : s,
      ),
    };
  });
}

function applyFields(
  client: QueryClient,
  host: string,
  match: (session: SessionRecord) => boolean,
  fields: Record<string, unknown>,
): void {
  client.setQueryData<SessionList>(listKey(host), (old) =>
    old === undefined ? old : { ...old, sessions: old.sessions.map((s) => (match(s) ? { ...s, ...fields } : s)) },
  );
}

/**
 * Applies `fields` to the sessions `match` accepts and runs `run`. On failure the previous values
 * come back, the list is fetched again and the failure is rethrown; on success the fields are
 * applied once more, over any list that landed meanwhile.
 */
export async function editSessionsOptimistically<T>(
  client: QueryClient,
  host: string,
  run: () => Promise<T>,
  { match, fields }: { match: (session: SessionRecord) => boolean; fields: Record<string, unknown> },
): Promise<T> {
  const keys = Object.keys(fields);
  const remembered = new Map<string, Record<string, unknown>>();
  for (const session of client.getQueryData<SessionList>(listKey(host))?.sessions ?? []) {
    if (!match(session)) continue;
    remembered.set(session.id, Object.fromEntries(keys.map((k) => [k, session[k]])));
  }
  await client.cancelQueries({ queryKey: listKey(host) });
  applyFields(client, host, match, fields);
  try {
    const result = await run();
    applyFields(client, host, match, fields);
    return result;
  } catch (error) {
    client.setQueryData<SessionList>(listKey(host), (old) =>
      old === undefined
        ? old
        : {
            ...old,
            sessions: old.sessions.map((s) => {
              const previous = remembered.get(s.id);
              return previous === undefined ? s : { ...s, ...previous };
            }),
          },
    );
    void client.invalidateQueries({ queryKey: listKey(host) });
    throw error;
  }
}
