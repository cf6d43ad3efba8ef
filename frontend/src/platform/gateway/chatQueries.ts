// The query cache's entries that belong to one chat (its checkouts and their diffs, its reviews,
// the chats it can mention, its folder for the issue picker) outlive the chat's screen only for the
// few chats closed last, as the recent transcripts do: going back to one of those shows its panels
// at once, and a long session that opens chat after chat does not keep every chat's answers for
// the cache's own few minutes (or, for those kept for the page's life, for ever).
//
//   boundChatQueries(queryClient);   // once, where the page's client is made

import type { Query, QueryClient, QueryKey } from "@tanstack/react-query";

/** The closed chats whose entries stay; the same count as the recent transcripts kept. */
export const CLOSED_CHATS_KEPT = 5;

// Keys of the form [name, hostId, sessionId, ...].
const PER_CHAT = new Set(["session.checkouts", "review.list", "review.diff", "collab.chats", "collab.tree", "issue.scope"]);

/** The chat a query key belongs to, or null for a key that is not one chat's. */
export function chatOfKey(key: QueryKey): string | null {
  const [name, host, session] = key;
  if (typeof name !== "string" || !PER_CHAT.has(name) || typeof host !== "string" || typeof session !== "string" || session === "") return null;
  return `${host}\u0000${session}`;
}

/**
 * Drops the entries of the chats closed longest ago beyond `kept`: a chat is closed when none of
 * its entries has an observer; its place in line is when the last of them lost theirs. Returns the
 * function that stops it.
 */
export function boundChatQueries(client: QueryClient, kept: number = CLOSED_CHATS_KEPT): () => void {
  const cache = client.getQueryCache();
  // Chats by when they were last seen open, oldest first.
  const lastOpen = new Map<string, number>();
  let clock = 0;
  const touch = (chat: string) => {
    lastOpen.delete(chat);
    lastOpen.set(chat, ++clock);
  };
  const sweep = () => {
    const byChat = new Map<string, Query[]>();
    const open = new Set<string>();
    for (const query of cache.getAll()) {
      const chat = chatOfKey(query.queryKey);
      if (chat === null) continue;
      const list = byChat.get(chat);
      if (list === undefined) byChat.set(chat, [query]);
      else list.push(query);
      if (query.getObserversCount() > 0) open.add(chat);
    }
    for (const chat of open) touch(chat);
    for (const chat of lastOpen.keys()) if (!byChat.has(chat)) lastOpen.delete(chat);
    // An entry made for a chat never open here (a prefetch) counts as closed just now.
    for (const chat of byChat.keys()) if (!lastOpen.has(chat)) touch(chat);
    let closed = [...lastOpen.keys()].filter((chat) => !open.has(chat)).length;
    for (const chat of lastOpen.keys()) {
      if (closed <= kept) break;
      if (open.has(chat)) continue;
      for (const query of byChat.get(chat) ?? []) cache.remove(query);
      lastOpen.delete(chat);
      closed -= 1;
    }
  };
  return cache.subscribe((event) => {
    if (event.type !== "added" && event.type !== "observerAdded" && event.type !== "observerRemoved") return;
    const chat = chatOfKey(event.query.queryKey);
    if (chat === null) return;
    if (event.type === "observerAdded") touch(chat);
    else sweep();
  });
}
