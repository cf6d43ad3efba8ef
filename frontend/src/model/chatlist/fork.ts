// Forking a chat into a new one: one fork per chat at a time; the new chat joins its machine's list.

import type { QueryClient } from "@tanstack/react-query";
import { sessionFork } from "../../platform/gateway/request";
import { sessionFromAnswer, upsertSession } from "./sessions";
import type { SessionRecord } from "../../platform/gateway/types";
import { toast } from "../../platform/toast";

const inFlight = new Map<string, Promise<SessionRecord>>();

export function forkChat(client: QueryClient, hostId: string, sessionId: string): Promise<SessionRecord> {
  const key = `${hostId}\u0000${sessionId}`;
  const running = inFlight.get(key);
  if (running !== undefined) return running;
  const fork = (async () => {
    const session = sessionFromAnswer(await sessionFork(hostId, { session_id: sessionId }));
    upsertSession(client, hostId, session);
    toast("Forked into a new chat");
    return session;
  })().finally(() => inFlight.delete(key));
  inFlight.set(key, fork);
  return fork;
}
