// Chats being created: a placeholder row shows at once under the screen that started it, the chat
// is created and prompted, and the placeholder gives way to the real row.
//
//   const { session, prompted } = await startConversation(client, "local", origin, params, content);

import type { QueryClient } from "@tanstack/react-query";
import { applyAttention, statusSeqOf } from "../attention/store";
import { withoutKey } from "../../platform/gateway/keys";
import { sessionCreate, sessionPrompt } from "../../platform/gateway/request";
import { markPromptSent, sessionFromAnswer, upsertSession } from "./sessions";
import type { AgentInfo, SessionList, SessionRecord } from "../../platform/gateway/types";
import { createStore, useStore } from "../../shared/store";

export type Placeholder = {
  id: string;
  hostId: string;
  workspacePath: string;
  agent_info: AgentInfo | null;
  title: string;
  startedAtMs: number;
  origin: string;
  sessionId?: string;
};

export const pendingStore = createStore<{ placeholders: Placeholder[] }>()(() => ({ placeholders: [] }));

let counter = 0;

export function usePlaceholders(): Placeholder[] {
  return useStore(pendingStore, (s) => s.placeholders);
}

/** Whether a chat started under `origin` at or after `sinceMs` was created (its placeholder has its id). */
export function useCreatedSince(origin: string, sinceMs: number | null): boolean {
  return useStore(pendingStore, (s) =>
    sinceMs === null ? false : s.placeholders.some((p) => p.origin === origin && p.sessionId !== undefined && p.startedAtMs >= sinceMs),
  );
}

function update(id: string, change: (p: Placeholder) => Placeholder | null): void {
  pendingStore.setState((s) => ({
    placeholders: s.placeholders.flatMap((p) => {
      if (p.id !== id) return [p];
      const next = change(p);
      return next === null ? [] : [next];
    }),
  }));
}

/** Drops the placeholders whose chat has a row of its own now. */
export function settlePlaceholders(listed: (hostId: string, sessionId: string) => boolean): void {
  const { placeholders } = pendingStore.getState();
  const kept = placeholders.filter((p) => p.sessionId === undefined || !listed(p.hostId, p.sessionId));
  if (kept.length !== placeholders.length) pendingStore.setState({ placeholders: kept });
}

/** Runs `run` at the next animation frame; `cancel` answers whether it was still waiting. */
function afterFrame(run: () => void): { cancel: () => boolean } {
  let waiting = true;
  const frame = requestAnimationFrame(() => {
    waiting = false;
    run();
  });
  return {
    cancel: () => {
      if (!waiting) return false;
      waiting = false;
      cancelAnimationFrame(frame);
      return true;
    },
  };
}

export type StartedConversation = { session: SessionRecord; prompted: Promise<void> };

export async function startConversation(
  client: QueryClient,
  hostId: string,
  origin: string,
  params: Record<string, unknown>,
  content: unknown,
): Promise<StartedConversation> {
  counter += 1;
  const id = `pending-${counter}`;
  const agent = params.agent_info;
  const placeholder: Placeholder = {
    id,
    hostId,
    workspacePath: typeof params.workspace_path === "string" ? params.workspace_path : "",
    agent_info: typeof agent === "object" && agent !== null ? (agent as AgentInfo) : null,
    title: typeof params.title === "string" ? params.title : "",
    startedAtMs: Date.now(),
    origin,
  };
  const creating = sessionCreate(hostId, withoutKey(params, "agent_info"));
  // The placeholder comes with the next frame. A gateway that answers before it (this computer's
  // does within a few milliseconds) has its answer taken at once, instead of after a drawing of
  // the page that the chat's own drawing replaces anyway; the placeholder then arrives with the id.
  const place = (p: Placeholder) => pendingStore.setState((s) => ({ placeholders: [...s.placeholders, p] }));
  const shown = afterFrame(() => place(placeholder));
  let session: SessionRecord;
  try {
    session = sessionFromAnswer(await creating);
  } catch (error) {
    if (!shown.cancel()) update(id, () => null);
    throw error;
  }
  const placedBefore = !shown.cancel();
  const chat = { hostId, sessionId: session.id };
  const before = statusSeqOf(chat);
  // The prompt leaves before the list and the placeholder change: their drawing would hold it up,
  // and nothing of them can be seen before this code has run to its end.
  const sending = sessionPrompt(hostId, { session_id: session.id, content });
  upsertSession(client, hostId, session);
  if (placedBefore) update(id, (p) => ({ ...p, sessionId: session.id }));
  else place({ ...placeholder, sessionId: session.id });
  markPromptSent(client, hostId, session.id, before);
  const prompted = sending.then(
    () => markPromptSent(client, hostId, session.id, before),
    (error: unknown) => {
      applyAttention(chat, { type: "snapshot", state: "idle", lastSeq: statusSeqOf(chat), attentionSeq: 0, pendingApprovals: 0, visible: false });
      client.setQueryData<SessionList>(["sessions", hostId], (old) =>
        old === undefined ? old : { ...old, sessions: old.sessions.map((s) => (s.id === session.id ? { ...s, state: "idle" } : s)) },
      );
      void client.invalidateQueries({ queryKey: ["sessions", hostId] });
      throw error;
    },
  );
  return { session, prompted };
}
