// Live transcripts started before their chat screen: the new-chat screen's hand-off starts the new
// chat's transcript (its attach, session record and capabilities) while the view changes, so the
// chat screen's first drawing already holds what the gateway sent. The chat screen that opens the
// chat takes the running transcript over; one that nobody takes in time is ended.
//
//   prepareLiveTranscript("local", session.id, connected, links);   // at the hand-off
//   const live = preparedLiveTranscript("local", sessionId) ?? new LiveTranscript("local", sessionId);

import { LiveTranscript, type ChatTimelineLinks } from "./live";

/** How long a started transcript waits for its screen. */
export const PREPARED_KEEP_MS = 10_000;

type Prepared = { live: LiveTranscript; end: () => void; timer: ReturnType<typeof setTimeout> };

const prepared = new Map<string, Prepared>();

const keyOf = (hostId: string, sessionId: string) => `${hostId}\u0000${sessionId}`;

/**
 * Starts the chat's live transcript, unless one is already waiting. It counts as shown: the chat
 * opens now, and its first events must not make it unread or raise a notification meanwhile.
 */
export function prepareLiveTranscript(hostId: string, sessionId: string, connected: boolean, links: ChatTimelineLinks): void {
  const key = keyOf(hostId, sessionId);
  if (prepared.has(key)) return;
  const live = new LiveTranscript(hostId, sessionId);
  live.links = links;
  const end = live.mount(connected, true);
  const timer = setTimeout(() => {
    if (prepared.get(key)?.live !== live) return;
    prepared.delete(key);
    end();
  }, PREPARED_KEEP_MS);
  prepared.set(key, { live, end, timer });
}

/**
 * The started transcript of the chat, still waiting for its screen. What it holds back for its next
 * batch is applied first: the screen's first drawing then shows it, instead of a second drawing a
 * batch later.
 */
export function preparedLiveTranscript(hostId: string, sessionId: string): LiveTranscript | undefined {
  const live = prepared.get(keyOf(hostId, sessionId))?.live;
  live?.catchUp();
  return live;
}

/** The screen took `live` over: it is no longer ended after the wait. */
export function adoptLiveTranscript(live: LiveTranscript): void {
  const key = keyOf(live.hostId, live.sessionId);
  const entry = prepared.get(key);
  if (entry?.live !== live) return;
  clearTimeout(entry.timer);
  prepared.delete(key);
}
