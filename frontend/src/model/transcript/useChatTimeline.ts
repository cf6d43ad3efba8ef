// The live transcript of the open chat as a hook: one `LiveTranscript` per (host, chat), its state
// read through an external store, and the display blocks derived incrementally from its entries.
//
//   const chat = useChatTimeline(hostId, sessionId, visible, connected, {
//     onNotification: (n, chat) => applySubscriptionNotification(hostId, sessionId, n, chat),
//     onViewed: (seq) => markViewed(hostId, sessionId, seq),
//   });

import { useEffect, useInsertionEffect, useMemo, useSyncExternalStore } from "react";
import { useLatest } from "../../shared/latest";
import { LiveTranscript, type Capabilities, type ChatTimelineLinks, type SessionMeta } from "./live";
import { adoptLiveTranscript, preparedLiveTranscript } from "./prepared";
import type { OlderStatus, Timeline, TimelineEntry, TranscriptBlock } from "./types";

export type { Capabilities, ChatTimelineLinks, SessionMeta };

export type ChatTimeline = {
  timeline: Timeline;
  /** The last applied event sequence number. */
  seq: number | null;
  /** The display blocks of the entries (not grouped), the same objects while unchanged. */
  blocks: readonly TranscriptBlock[];
  /** The timeline reports the session as running. */
  running: boolean;
  /** Earlier items exist that are not loaded. */
  hasOlder: boolean;
  /** Nothing is shown yet and something is on its way (a restore, or the first snapshot). */
  loading: boolean;
  /** The transcript came from the in-memory cache of recently open chats. */
  restoredFromHotCache: boolean;
  /** The transcript was started before its screen, at a new chat's hand-off: its first drawing already holds what came. */
  startedAhead: boolean;
  meta: SessionMeta | null;
  setMeta: (next: SessionMeta | null | ((previous: SessionMeta | null) => SessionMeta | null)) => void;
  refetchMeta: () => void;
  capabilities: Capabilities | null;
  /** Text of the last failed attach. */
  connectError: string | null;
  detachedReason: string | null;
  /** The session is gone. */
  terminal: boolean;
  /** When the shown transcript was saved; null once live data arrived. */
  cachedAtMs: number | null;
  lastLiveAt: { readonly current: number | null };
  older: OlderStatus;
  fetchOlder: () => void;
  applyOlder: () => void;
  /** Loads every earlier page; resolves to all entries, or to nothing when a request failed. */
  loadAllOlder: () => Promise<readonly TimelineEntry[] | undefined>;
};

export function useChatTimeline(
  hostId: string,
  sessionId: string,
  visible: boolean,
  connected: boolean,
  links?: ChatTimelineLinks,
): ChatTimeline {
  const { live, startedAhead } = useMemo(() => {
    const ahead = preparedLiveTranscript(hostId, sessionId);
    return { live: ahead ?? new LiveTranscript(hostId, sessionId), startedAhead: ahead !== undefined };
  }, [hostId, sessionId]);
  useInsertionEffect(() => {
    live.links = links ?? {};
  });
  const mountInputs = useLatest({ connected, visible });

  useEffect(() => {
    adoptLiveTranscript(live);
    return live.mount(mountInputs.current.connected, mountInputs.current.visible);
  }, [live, mountInputs]);
  useEffect(() => live.setConnected(connected), [live, connected]);
  useEffect(() => live.setVisible(visible), [live, visible]);

  const state = useSyncExternalStore(live.subscribe, live.getState, live.getState);
  const entries = state.reducer.timeline.entries;
  const blocks = useMemo(() => live.blocksFor(entries), [entries, live]);

  return useMemo(() => {
    const { timeline, seq } = state.reducer;
    return {
      timeline,
      seq,
      blocks,
      running: timeline.sessionState === "running",
      hasOlder: timeline.itemsBefore > 0,
      loading: !state.live && (state.restoring || state.attach === "inflight" || state.attach === "ok") && timeline.entries.length === 0,
      restoredFromHotCache: state.restoredFromHotCache,
      startedAhead,
      meta: state.meta,
      setMeta: live.setMeta,
      refetchMeta: live.refetchMeta,
      capabilities: state.capabilities,
      connectError: state.connectError,
      detachedReason: state.detachedReason,
      terminal: state.terminal,
      cachedAtMs: state.cachedAtMs,
      lastLiveAt: live.lastLiveAt,
      older: state.older,
      fetchOlder: live.fetchOlder,
      applyOlder: live.applyOlder,
      loadAllOlder: live.loadAllOlder,
    };
  }, [state, blocks, live, startedAhead]);
}
