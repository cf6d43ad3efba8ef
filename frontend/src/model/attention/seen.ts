// The seen positions still to be written to the chats' machines. Views come in bursts, so a
// position waits 1.5 s (keeping the highest), and only machines that are up are written to; the
// rest wait until their machine is up again.

import { connectionStore, isUp } from "../../platform/connection/store";
import { conversationKey, splitConversationKey } from "../../platform/gateway/keys";
import { sessionSetLastSeen } from "../../platform/gateway/request";

const FLUSH_AFTER_MS = 1500;

const queue = new Map<string, number>();
let timer: ReturnType<typeof setTimeout> | null = null;
let hooked = false;

function hook(): void {
  if (hooked) return;
  hooked = true;
  // A machine that comes up takes what waited for it.
  connectionStore.subscribe((state, previous) => {
    if (queue.size === 0) return;
    const cameUp = Object.keys(state.conn).some((host) => isUp(state.conn[host]) && !isUp(previous.conn[host]));
    if (cameUp) startTimer();
  });
  if (typeof window !== "undefined") window.addEventListener("pagehide", flushSeen);
}

function startTimer(): void {
  if (timer === null) timer = setTimeout(flushSeen, FLUSH_AFTER_MS);
}

function keepHigher(key: string, seq: number): void {
  const queued = queue.get(key);
  if (queued === undefined || seq > queued) queue.set(key, seq);
}

/** Queues the chat's seen position for its machine. */
export function queueSeen(chat: { hostId: string; sessionId: string }, seq: number): void {
  hook();
  keepHigher(conversationKey(chat), seq);
  startTimer();
}

/** Sends what is queued for machines that are up; a failed send goes back into the queue. */
export function flushSeen(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  const conn = connectionStore.getState().conn;
  for (const [key, seq] of [...queue]) {
    const chat = splitConversationKey(key);
    if (!isUp(conn[chat.hostId])) continue;
    queue.delete(key);
    sessionSetLastSeen(chat.hostId, { session_id: chat.sessionId, seq }).catch(() => keepHigher(key, seq));
  }
}

/** For tests: what waits, by conversation key. */
export function queuedSeen(): ReadonlyMap<string, number> {
  return queue;
}
