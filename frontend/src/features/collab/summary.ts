// The other chats a chat exchanged messages with, newest first: what its side panel lists.

import type { TimelineEntry } from "../../model/transcript/types";
import { handleSession, readPeer, type PeerView } from "./peers";

export type RecentMessage = { direction: "in" | "out"; text: string; human: boolean };

export type PeerSummary = {
  handle: string;
  peer: PeerView;
  sessionId: string;
  count: number;
  lastAtMs: number | null;
  /** The last three messages, oldest first. */
  recent: readonly RecentMessage[];
};

const RECENT = 3;

function samePeers(a: readonly PeerSummary[], b: readonly PeerSummary[]): boolean {
  if (a.length !== b.length) return false;
  return a.every((x, i) => {
    const y = b[i] as PeerSummary;
    return (
      x.handle === y.handle &&
      x.count === y.count &&
      x.lastAtMs === y.lastAtMs &&
      x.recent[x.recent.length - 1]?.text === y.recent[y.recent.length - 1]?.text &&
      x.peer.title === y.peer.title &&
      x.peer.agentId === y.peer.agentId &&
      x.peer.machineName === y.peer.machineName
    );
  });
}

/** The peers of `entries`; `previous` comes back unchanged when nothing a row shows changed. */
export function peerSummary(entries: readonly TimelineEntry[], previous?: readonly PeerSummary[]): readonly PeerSummary[] {
  const byHandle = new Map<string, PeerSummary & { recent: RecentMessage[]; order: number }>();
  let order = 0;
  for (const entry of entries) {
    if (entry.kind !== "agent_message") continue;
    const peer = readPeer(entry.direction === "in" ? entry.from : entry.to);
    if (peer.handle === "") continue;
    const summary = byHandle.get(peer.handle) ?? { handle: peer.handle, peer, sessionId: handleSession(peer.handle), count: 0, lastAtMs: null, recent: [], order: 0 };
    summary.count += 1;
    summary.peer = peer;
    summary.lastAtMs = entry.atMs ?? summary.lastAtMs;
    summary.order = order++;
    summary.recent.push({ direction: entry.direction, text: entry.text, human: entry.human === true });
    if (summary.recent.length > RECENT) summary.recent.shift();
    byHandle.set(peer.handle, summary);
  }
  // Newest first: by the time of the latest message, and by its place when times are missing or equal.
  const list = [...byHandle.values()]
    .sort((a, b) => (b.lastAtMs ?? -Infinity) - (a.lastAtMs ?? -Infinity) || b.order - a.order)
    .map(({ order: _order, ...summary }) => summary);
  return previous !== undefined && samePeers(previous, list) ? previous : list;
}
