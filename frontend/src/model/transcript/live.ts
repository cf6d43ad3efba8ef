// The live transcript of one open chat, outside React: it restores what the page already knows,
// attaches its own full subscription, batches the chat's events for 33 ms into one reducer step,
// keeps the session record and capabilities current, saves the transcript back to the caches and
// fetches earlier pages on demand. The hook in useChatTimeline.ts mounts one per open chat.

import { errorText } from "../../platform/bridge/errors";
import { decodeGatewayEvent, dropConcerns, EVENTS_DROPPED, subscribeGatewayEvents, type GatewayEventItem } from "../../platform/gateway/events";
import { onAgentIconsChanged, sessionWithIcons } from "../../platform/gateway/icons";
import { capabilitiesGet, sessionAttach, sessionDetach, sessionGet, sessionItems } from "../../platform/gateway/request";
import type { SessionRecord } from "../../platform/gateway/types";
import {
  isTranscriptForgotten,
  loadTranscript,
  recentTranscripts,
  saveTranscript,
  type StoredTranscript,
  type TranscriptRecord,
} from "./cache";
import { readLocalHistory, type LocalHistoryCopy } from "./history";
import { decodeSubscriptionNotification, type SubscriptionNotification } from "./subscription";
import { applyEvents, emptyTimeline, fromCachedTimeline, reduceTimeline, toCachedTimeline, withoutEarlierPages } from "./timeline";
import { isObject } from "../../shared/fields";
import { blocksOf } from "./blocks";
import type { EventRecord, OlderPage, OlderStatus, Timeline, TimelineAction, TimelineEntry, TimelineState, TranscriptBlock } from "./types";

export const EVENT_BATCH_MS = 33;
export const TAIL_ITEMS = 300;
export const PAGE_ITEMS = 300;
export const OLDER_RETRY_MS = 2000;
export const SAVE_IDLE_MS = 1500;

/** The chat's session record as `session.get` answers it (agent icons filled in). */
export type SessionMeta = SessionRecord;

/** What `capabilities.get` answers for the chat; each screen reads the fields it needs. */
export type Capabilities = {
  steer?: boolean;
  rewind?: boolean;
  fork?: boolean;
  cancel_turn?: boolean;
  set_model?: boolean;
  set_effort?: boolean;
  set_goal?: boolean;
  [field: string]: unknown;
};

/** How the open chat's notifications reach the attention store and the chat's viewed mark. */
export type ChatTimelineLinks = {
  /** Every decoded notification of this chat's subscription, before it is applied. */
  onNotification?: (notification: SubscriptionNotification, chat: { visible: () => boolean; title: () => string }) => void;
  /** The chat was seen through this event sequence number (shown, or closed). */
  onViewed?: (throughSeq: number) => void;
};

export type AttachState = "idle" | "inflight" | "ok" | "failed";

export type LiveState = {
  reducer: TimelineState;
  meta: SessionMeta | null;
  capabilities: Capabilities | null;
  connectError: string | null;
  detachedReason: string | null;
  terminal: boolean;
  cachedAtMs: number | null;
  older: OlderStatus;
  attach: AttachState;
  live: boolean;
  restoring: boolean;
  restoredFromHotCache: boolean;
};

type Held = OlderPage;

const batchAsksForCapabilities = (events: readonly EventRecord[]) =>
  events.some((e) => {
    const type = isObject(e?.payload) ? e.payload.type : undefined;
    return type === "session_model" || type === "session_effort" || type === "session_commands";
  });

const isStreaming = (entries: readonly TimelineEntry[]) => entries.some((e) => e.kind === "item" && e.streaming);

function newSubscriptionId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `sub-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

function normaliseMeta(hostId: string, value: unknown): SessionMeta | null {
  if (!isObject(value)) return null;
  return sessionWithIcons(hostId, value as SessionMeta);
}

export class LiveTranscript {
  readonly subscriptionId = newSubscriptionId();
  links: ChatTimelineLinks = {};
  /** When the last notification of this subscription arrived. */
  readonly lastLiveAt: { current: number | null } = { current: null };

  private state: LiveState;
  private readonly listeners = new Set<() => void>();
  private connected = false;
  private visible = false;
  private mounted = false;
  private generation = 0;
  private cleanups: Array<() => void> = [];

  private buffer: EventRecord[] = [];
  private bufferSeq: number | null = null;
  private batchTimer: ReturnType<typeof setTimeout> | null = null;

  private savingAllowed = false;
  private liveEver = false;
  private lastSaved: Timeline | null = null;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private attachSent = false;
  private metaPending = false;
  private lastSeen: number | null = null;

  private lastBlocks: readonly TranscriptBlock[] | undefined;

  private olderRequest: { before: number } | null = null;
  private held: Held | null = null;
  private olderFailedAt: number | null = null;

  /** The blocks of `entries`, reusing those of the last call that did not change. */
  blocksFor(entries: readonly TimelineEntry[]): readonly TranscriptBlock[] {
    this.lastBlocks = blocksOf(entries, this.lastBlocks);
    return this.lastBlocks;
  }

  constructor(
    readonly hostId: string,
    readonly sessionId: string,
    private readonly now: () => number = Date.now,
  ) {
    const hot = recentTranscripts.read(hostId, sessionId);
    this.state = {
      reducer: hot === undefined ? { timeline: emptyTimeline(), seq: null } : { timeline: hot.timeline, seq: hot.lastSeq },
      meta: hot === undefined ? null : normaliseMeta(hostId, hot.meta),
      capabilities: null,
      connectError: null,
      detachedReason: null,
      terminal: false,
      cachedAtMs: hot?.savedAtMs ?? null,
      older: "idle",
      attach: "idle",
      live: false,
      restoring: hot === undefined,
      restoredFromHotCache: hot !== undefined,
    };
    if (hot !== undefined) {
      this.savingAllowed = true;
      this.lastSaved = hot.timeline;
      this.lastSeen = hot.lastSeq;
    }
  }

  // The store interface for React.

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  readonly getState = (): LiveState => this.state;

  private update(patch: Partial<LiveState>): void {
    const before = this.state;
    const next = { ...before, ...patch };
    const changed = (Object.keys(patch) as Array<keyof LiveState>).some((k) => !Object.is(before[k], next[k]));
    if (!changed) return;
    this.state = next;
    if (
      next.reducer.timeline !== before.reducer.timeline ||
      next.reducer.seq !== before.reducer.seq ||
      next.meta !== before.meta ||
      next.cachedAtMs !== before.cachedAtMs
    ) {
      this.writeHot();
    }
    if (next.reducer.timeline !== before.reducer.timeline || next.meta !== before.meta) this.scheduleSave();
    for (const listener of [...this.listeners]) listener();
  }

  private dispatch(action: TimelineAction, patch: Partial<LiveState> = {}): void {
    const reducer = reduceTimeline(this.state.reducer, action);
    this.update({ ...patch, reducer });
  }

  // Mounting.

  /**
   * Starts the chat's life on the page; the returned function ends it. A transcript started ahead
   * of its screen (prepared.ts) is taken over as it runs.
   */
  mount(connected: boolean, visible: boolean): () => void {
    if (this.mounted) {
      this.setConnected(connected);
      this.setVisible(visible);
      const running = this.generation;
      return () => this.unmount(running);
    }
    this.mounted = true;
    this.connected = connected;
    this.visible = visible;
    const generation = ++this.generation;

    this.cleanups.push(
      onAgentIconsChanged(() => {
        const meta = this.state.meta;
        if (meta !== null) this.update({ meta: normaliseMeta(this.hostId, meta) });
      }),
      subscribeGatewayEvents((item) => this.handle(item)),
    );
    const hidden = () => {
      if (document.visibilityState === "hidden") this.saveNow();
    };
    const pagehide = () => this.saveNow();
    document.addEventListener("visibilitychange", hidden);
    window.addEventListener("pagehide", pagehide);
    this.cleanups.push(() => {
      document.removeEventListener("visibilitychange", hidden);
      window.removeEventListener("pagehide", pagehide);
    });

    void this.restore(generation);
    if (connected) this.attach();
    else this.update({ attach: "failed" });
    if (connected) this.refreshMeta();
    else this.metaPending = true;
    if (visible) this.markViewed();
    return () => this.unmount(generation);
  }

  private unmount(generation: number): void {
    if (generation !== this.generation || !this.mounted) return;
    this.mounted = false;
    this.generation += 1;
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    this.cancelBatch();
    this.buffer = [];
    this.bufferSeq = null;
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    this.saveTimer = null;
    if (this.attachSent) {
      this.attachSent = false;
      sessionDetach(this.hostId, { subscription_id: this.subscriptionId }).catch(() => {});
    }
    this.markViewed();
    // A closed chat stays in memory without the earlier pages it was scrolled through: a long one
    // would otherwise be kept whole; they load again when its screen scrolls up to them.
    this.writeHot(withoutEarlierPages(this.state.reducer.timeline));
    // The last save runs after the unmount, so it never holds up the screen change.
    setTimeout(() => this.saveNow(), 0);
    this.olderRequest = null;
    this.held = null;
    if (this.state.attach === "inflight") this.update({ attach: "idle" });
  }

  setConnected(connected: boolean): void {
    const was = this.connected;
    this.connected = connected;
    if (!this.mounted || was || !connected) return;
    if (this.metaPending) this.refreshMeta();
    if (this.state.attach === "failed") this.attach();
  }

  setVisible(visible: boolean): void {
    const was = this.visible;
    this.visible = visible;
    if (this.mounted && visible && !was) this.markViewed();
  }

  private markViewed(): void {
    if (this.lastSeen !== null) this.links.onViewed?.(this.lastSeen);
  }

  // Restoring.

  private async restore(generation: number): Promise<void> {
    const hot = this.state.restoredFromHotCache;
    const offline = !this.connected;
    // The local copy is read whenever the machine is not connected, also after a hot-cache hit,
    // so that the newer of the copies is shown.
    const [stored, history] = await Promise.all([
      hot ? Promise.resolve<StoredTranscript | null>(null) : loadTranscript(this.hostId, this.sessionId).catch(() => null),
      offline ? readLocalHistory(this.hostId, this.sessionId) : Promise.resolve<LocalHistoryCopy | null>(null),
    ]);
    if (generation !== this.generation || !this.mounted) return;
    // Live data came first: what it brought stands, and the screen is not drawn again for this.
    if (this.state.live) return;
    const seq = this.state.reducer.seq;
    const historySeq = history?.last_seq ?? null;
    const newerHistory =
      history !== null &&
      history.events.length > 0 &&
      historySeq !== null &&
      (seq === null || historySeq > seq) &&
      (stored === null || stored.lastSeq === null || historySeq > stored.lastSeq);
    if (newerHistory) {
      const timeline = applyEvents(emptyTimeline(), history.events);
      this.adoptRestored(timeline, historySeq, history.meta, history.synced_at_ms);
    } else if (stored !== null) {
      this.adoptRestored(fromCachedTimeline(stored.timeline), stored.lastSeq, stored.meta, stored.savedAtMs);
    } else {
      this.update({ restoring: false });
    }
  }

  private adoptRestored(timeline: Timeline, seq: number | null, meta: unknown, savedAtMs: number | null): void {
    this.savingAllowed = true;
    this.lastSaved = timeline;
    if (seq !== null && (this.lastSeen === null || seq > this.lastSeen)) this.lastSeen = seq;
    this.dispatch(
      { type: "hydrate", state: timeline, seq },
      {
        meta: this.state.meta ?? normaliseMeta(this.hostId, meta),
        cachedAtMs: savedAtMs,
        restoring: false,
      },
    );
  }

  // Attaching and the session record.

  private attach(): void {
    this.attachSent = true;
    const generation = this.generation;
    const { timeline, seq } = this.state.reducer;
    const params: Record<string, unknown> = {
      subscription_id: this.subscriptionId,
      session_id: this.sessionId,
      level: "full",
      tail_items: TAIL_ITEMS,
    };
    // With a streaming item the tail is needed whole: its deltas before the cursor are not replayed.
    if (seq !== null && !isStreaming(timeline.entries)) params.since_seq = seq;
    this.update({ attach: "inflight" });
    sessionAttach(this.hostId, params).then(
      () => {
        if (generation === this.generation) this.update({ attach: "ok", connectError: null });
      },
      (error: unknown) => {
        if (generation === this.generation) this.update({ attach: "failed", connectError: errorText(error) });
      },
    );
  }

  refetchMeta = (): void => {
    if (!this.mounted) return;
    if (!this.connected) {
      this.metaPending = true;
      return;
    }
    this.refreshMeta();
  };

  private refreshMeta(): void {
    this.metaPending = false;
    const generation = this.generation;
    sessionGet(this.hostId, { session_id: this.sessionId }).then(
      (session) => {
        const meta = normaliseMeta(this.hostId, session);
        if (generation === this.generation && meta !== null) this.update({ meta });
      },
      () => {},
    );
    this.refreshCapabilities();
  }

  private refreshCapabilities(): void {
    const generation = this.generation;
    capabilitiesGet(this.hostId, { session_id: this.sessionId }).then(
      (capabilities) => {
        if (generation === this.generation && isObject(capabilities)) this.update({ capabilities: capabilities as Capabilities });
      },
      () => {},
    );
  }

  setMeta = (next: SessionMeta | null | ((previous: SessionMeta | null) => SessionMeta | null)): void => {
    const meta = typeof next === "function" ? next(this.state.meta) : next;
    this.update({ meta });
  };

  // Notifications.

  private title(): string {
    const title = this.state.reducer.timeline.title ?? (typeof this.state.meta?.title === "string" ? this.state.meta.title : null);
    return title !== null && title !== "" ? title : "New chat";
  }

  private handle(item: GatewayEventItem): void {
    if (!this.mounted) return;
    if (item.method === EVENTS_DROPPED) {
      // Events of this chat may be among those dropped: attaching again from the last known
      // position replays them (or sends the chat afresh).
      const event = decodeGatewayEvent(item);
      if (event !== undefined && dropConcerns(event, this.hostId) && this.connected && this.attachSent) this.attach();
      return;
    }
    if (item.host_id !== this.hostId) return;
    const notification = decodeSubscriptionNotification(item);
    if (notification === undefined || notification.params.subscription_id !== this.subscriptionId) return;
    this.links.onNotification?.(notification, { visible: () => this.visible, title: () => this.title() });

    switch (notification.method) {
      case "snapshot": {
        const eventSeq = notification.params.event_seq;
        this.cancelBatch();
        const rest = this.buffer.filter((e) => typeof e.seq === "number" && e.seq > eventSeq);
        const restSeq = rest.reduce((high, e) => Math.max(high, e.seq as number), eventSeq);
        this.buffer = [];
        this.bufferSeq = null;
        this.markLive();
        let reducer = reduceTimeline(this.state.reducer, { type: "snapshot", session: notification.params.session, seq: eventSeq });
        if (rest.length > 0) reducer = reduceTimeline(reducer, { type: "replay", events: rest, seq: restSeq });
        this.noteSeen(restSeq);
        this.update({ reducer, live: true, restoring: false, detachedReason: null, cachedAtMs: null });
        if (rest.length > 0 && batchAsksForCapabilities(rest)) this.refreshCapabilities();
        return;
      }
      case "replay": {
        this.flushBuffer();
        this.markLive();
        const events = notification.params.events;
        this.noteSeen(notification.params.high_water_seq);
        this.dispatch(
          { type: "replay", events, seq: notification.params.high_water_seq },
          { live: true, restoring: false, detachedReason: null, cachedAtMs: null },
        );
        if (batchAsksForCapabilities(events)) this.refreshCapabilities();
        return;
      }
      case "event": {
        this.markLive();
        const seq = notification.params.seq;
        this.buffer.push({ ...notification.params.event, seq });
        this.bufferSeq = this.bufferSeq === null ? seq : Math.max(this.bufferSeq, seq);
        this.batchTimer ??= setTimeout(() => {
          this.batchTimer = null;
          this.flushBuffer();
        }, EVENT_BATCH_MS);
        this.noteSeen(seq);
        this.update({ live: true, restoring: false, detachedReason: null });
        return;
      }
      case "detached":
        this.flushBuffer();
        this.update({ detachedReason: notification.params.reason, terminal: notification.params.reason === "session_gone" });
        return;
    }
  }

  private markLive(): void {
    this.lastLiveAt.current = this.now();
    this.liveEver = true;
    this.savingAllowed = true;
  }

  private noteSeen(seq: number): void {
    if (this.lastSeen === null || seq > this.lastSeen) this.lastSeen = seq;
  }

  private cancelBatch(): void {
    if (this.batchTimer !== null) clearTimeout(this.batchTimer);
    this.batchTimer = null;
  }

  /** Applies the events held back for the next batch now. */
  catchUp(): void {
    this.flushBuffer();
  }

  /** Applies the buffered events as one batch. */
  private flushBuffer(): void {
    this.cancelBatch();
    if (this.buffer.length === 0) return;
    const events = this.buffer;
    const seq = this.bufferSeq;
    this.buffer = [];
    this.bufferSeq = null;
    this.dispatch({ type: "replay", events, seq });
    if (batchAsksForCapabilities(events)) this.refreshCapabilities();
  }

  // Saving.

  private writeHot(timeline: Timeline = this.state.reducer.timeline): void {
    if (!this.savingAllowed) return;
    const { seq } = this.state.reducer;
    const record: TranscriptRecord = {
      timeline,
      meta: this.state.meta,
      lastSeq: seq,
      savedAtMs: this.lastLiveAt.current ?? this.state.cachedAtMs ?? this.now(),
    };
    recentTranscripts.write(this.hostId, this.sessionId, record);
  }

  private scheduleSave(): void {
    if (!this.mounted) return;
    if (this.saveTimer !== null) clearTimeout(this.saveTimer);
    this.saveTimer = null;
    // While the agent runs, the transcript changes many times a second: it is saved when the run
    // ends, or when the page is hidden or the chat closed.
    if (this.state.reducer.timeline.sessionState === "running") return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      this.saveNow();
    }, SAVE_IDLE_MS);
  }

  /** Writes the persistent copy when a live notification arrived and the timeline changed since. */
  saveNow(): void {
    const { timeline, seq } = this.state.reducer;
    if (!this.liveEver || timeline === this.lastSaved) return;
    if (isTranscriptForgotten(this.hostId, this.sessionId)) return;
    this.lastSaved = timeline;
    void saveTranscript(this.hostId, this.sessionId, toCachedTimeline(timeline), this.state.meta, seq);
  }

  // Earlier pages.

  fetchOlder = (): void => {
    const before = this.state.reducer.timeline.itemsBefore;
    if (!this.mounted || before <= 0 || !this.connected) return;
    if (this.olderRequest?.before === before || this.held?.before === before) return;
    if (this.olderFailedAt !== null && this.now() - this.olderFailedAt < OLDER_RETRY_MS) return;
    const request = { before };
    this.olderRequest = request;
    this.held = null;
    this.update({ older: "loading" });
    this.requestPage(before).then(
      (page) => {
        if (this.olderRequest !== request || !this.mounted) return;
        this.held = page;
        this.update({ older: "ready" });
      },
      () => {
        if (this.olderRequest !== request || !this.mounted) return;
        this.olderRequest = null;
        this.olderFailedAt = this.now();
        this.update({ older: "failed" });
      },
    );
  };

  applyOlder = (): void => {
    const page = this.held;
    if (page === null || !this.mounted) return;
    this.held = null;
    this.olderRequest = null;
    this.dispatch({ type: "older", page }, { older: "idle" });
  };

  loadAllOlder = async (): Promise<readonly TimelineEntry[] | undefined> => {
    const generation = this.generation;
    for (;;) {
      const before = this.state.reducer.timeline.itemsBefore;
      if (before <= 0) break;
      let page: Held;
      if (this.held?.before === before) {
        page = this.held;
      } else {
        const request = { before };
        this.olderRequest = request;
        this.update({ older: "loading" });
        try {
          page = await this.requestPage(before);
        } catch {
          if (generation === this.generation) {
            this.olderRequest = null;
            this.olderFailedAt = this.now();
            this.update({ older: "failed" });
          }
          return undefined;
        }
        if (generation !== this.generation) return undefined;
      }
      this.held = null;
      this.olderRequest = null;
      if (page.before !== this.state.reducer.timeline.itemsBefore) continue;
      this.dispatch({ type: "older", page });
      // A page that moved nothing would repeat for ever.
      if (this.state.reducer.timeline.itemsBefore >= before) break;
    }
    if (generation !== this.generation) return undefined;
    this.update({ older: "idle" });
    return this.state.reducer.timeline.entries;
  };

  private async requestPage(before: number): Promise<Held> {
    const result = await sessionItems(this.hostId, { session_id: this.sessionId, before, max_items: PAGE_ITEMS });
    const r = isObject(result) ? result : {};
    return { before, start: typeof r.start === "number" ? r.start : Number.NaN, items: r.items, messages: r.messages };
  }
}
