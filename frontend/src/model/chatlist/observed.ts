// The highest event sequence number this page has seen of each chat, through any subscription:
// where a renewed status subscription starts from.

import { conversationKey, splitConversationKey } from "../../platform/gateway/keys";

const observed = new Map<string, number>();

export function observeSeq(chat: { hostId: string; sessionId: string }, seq: unknown): void {
  if (typeof seq !== "number" || !Number.isFinite(seq)) return;
  const key = conversationKey(chat);
  const known = observed.get(key);
  if (known === undefined || seq > known) observed.set(key, seq);
}

export function observedSeq(chat: { hostId: string; sessionId: string }): number | undefined {
  return observed.get(conversationKey(chat));
}

export function pruneObserved(keep: (chat: { hostId: string; sessionId: string }) => boolean): void {
  for (const key of [...observed.keys()]) if (!keep(splitConversationKey(key))) observed.delete(key);
}
