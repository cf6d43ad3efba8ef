// The pure model of a chat's transcript: the reducer that turns the gateway's snapshots, event
// batches and earlier pages into a `Timeline`, and the cached form of a timeline. Every step copies
// only what it changes and returns the very same value when nothing changed, because the blocks,
// rows and row components downstream skip work by object identity.
//
//   let state = { timeline: emptyTimeline(), seq: null };
//   state = reduceTimeline(state, { type: "snapshot", session, seq: 40 });
//   state = reduceTimeline(state, { type: "replay", events, seq: 52 });

import { recordDerivation } from "./derivation";
import type {
  AgentMessageEntry,
  ApprovalEntry,
  ApprovalRequest,
  CachedTimeline,
  ContentPart,
  EventRecord,
  Goal,
  ItemEntry,
  ItemPayload,
  Json,
  NoticeEntry,
  OlderPage,
  Peer,
  Receipt,
  Timeline,
  TimelineAction,
  TimelineEntry,
  TimelineState,
  TurnEntry,
  TurnStatus,
  UnknownEntry,
} from "./types";
import { isObject } from "../../shared/fields";

type Fields = Record<string, unknown>;

const finite = (value: unknown): number | undefined =>
  typeof value === "number" && Number.isFinite(value) ? value : undefined;
const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);
const nonEmpty = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);
const arrayOf = (value: unknown): readonly unknown[] => (Array.isArray(value) ? value : []);

const NO_POSITIONS: ReadonlyMap<string, number> = new Map();
const NO_RECEIPTS: ReadonlyMap<string, Receipt> = new Map();

export function emptyTimeline(): Timeline {
  return {
    entries: [],
    itemPos: NO_POSITIONS,
    turnPos: NO_POSITIONS,
    approvalPos: NO_POSITIONS,
    sessionState: null,
    title: null,
    model: null,
    usage: null,
    stopped: null,
    deliveries: NO_RECEIPTS,
    itemsBefore: 0,
    pagedEntries: 0,
    nextKey: 0,
  };
}

/** JSON equality where a property whose value is absent (undefined) counts as missing. */
export function jsonEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const other = b as unknown[];
    if (a.length !== other.length) return false;
    for (let i = 0; i < a.length; i++) if (!jsonEqual(a[i], other[i])) return false;
    return true;
  }
  const x = a as Fields;
  const y = b as Fields;
  let count = 0;
  for (const key in x) {
    if (x[key] === undefined) continue;
    count += 1;
    if (!jsonEqual(x[key], y[key])) return false;
  }
  for (const key in y) if (y[key] !== undefined) count -= 1;
  return count === 0;
}

/** An object without its undefined-valued properties, so entries stay equal to their stored form. */
function defined<T extends Fields>(object: T): T {
  for (const key of Object.keys(object)) if (object[key] === undefined) delete object[key];
  return object;
}

function receiptOf(value: unknown): Receipt | undefined {
  return isObject(value) && typeof value.message_id === "string" && typeof value.state === "string"
    ? (value as Receipt)
    : undefined;
}

/** The key that matches one agent-to-agent message across loads. */
export function messageIdentity(entry: Pick<AgentMessageEntry, "messageId" | "atMs" | "direction" | "text">): string {
  if (entry.messageId !== undefined) return `id|${entry.messageId}`;
  return `${entry.atMs ?? ""}|${entry.direction}|${entry.text}`;
}

/** The fields of an agent message entry, from an `agent_message` payload; undefined when malformed. */
function agentMessageFields(
  payload: Fields,
  at: number | undefined,
  receipts: ReadonlyMap<string, Receipt>,
): Omit<AgentMessageEntry, "key"> | undefined {
  if (!isObject(payload.from) || !isObject(payload.to) || typeof payload.text !== "string") return undefined;
  const messageId = nonEmpty(payload.message_id);
  return defined({
    kind: "agent_message" as const,
    from: payload.from as Peer,
    to: payload.to as Peer,
    text: payload.text,
    direction: payload.direction === "out" ? ("out" as const) : ("in" as const),
    hops: finite(payload.hops) ?? 0,
    report: payload.report === true,
    atMs: at,
    messageId,
    delivery: messageId === undefined ? undefined : receipts.get(messageId),
    replyTo: nonEmpty(payload.reply_to),
    human: payload.human === true ? true : undefined,
  });
}

// Applying event records.

type Positions = "itemPos" | "turnPos" | "approvalPos";
type ScalarField = "sessionState" | "title" | "model" | "effort" | "usage" | "goal" | "limitWait" | "issue" | "stopped" | "receptionPaused";

/** The scratch state of one batch: copies are made on first write only. */
class Batch {
  private entries: TimelineEntry[] | null = null;
  private positions: Partial<Record<Positions, Map<string, number>>> = {};
  private receipts: Map<string, Receipt> | null = null;
  private fields: Partial<Record<ScalarField, unknown>> = {};
  private changedFields = false;
  nextKey: number;
  minIndex = Number.POSITIVE_INFINITY;

  constructor(readonly base: Timeline) {
    this.nextKey = base.nextKey;
  }

  get list(): readonly TimelineEntry[] {
    return this.entries ?? this.base.entries;
  }

  get deliveries(): ReadonlyMap<string, Receipt> {
    return this.receipts ?? this.base.deliveries;
  }

  position(map: Positions, id: string): number | undefined {
    return (this.positions[map] ?? this.base[map]).get(id);
  }

  key(prefix: string): string {
    return `${prefix}-${this.nextKey++}`;
  }

  touch(index: number): void {
    if (index < this.minIndex) this.minIndex = index;
  }

  replace(index: number, entry: TimelineEntry): void {
    (this.entries ??= this.base.entries.slice())[index] = entry;
    this.touch(index);
  }

  append(entry: TimelineEntry, map?: Positions, id?: string): void {
    const list = (this.entries ??= this.base.entries.slice());
    const index = list.length;
    list.push(entry);
    this.touch(index);
    if (map !== undefined && id !== undefined) {
      // Position maps are copied only when a key is about to be added.
      (this.positions[map] ??= new Map(this.base[map])).set(id, index);
    }
  }

  /** Puts `entry` at `index`, moving the entries from there on one place down. */
  insert(index: number, entry: TimelineEntry, map: Positions, id: string): void {
    const list = (this.entries ??= this.base.entries.slice());
    list.splice(index, 0, entry);
    this.touch(index);
    (this.positions[map] ??= new Map(this.base[map])).set(id, index);
    for (let i = index + 1; i < list.length; i++) {
      const moved = list[i] as TimelineEntry;
      if (moved.kind === "item") (this.positions.itemPos ??= new Map(this.base.itemPos)).set(moved.itemId, i);
      else if (moved.kind === "turn") (this.positions.turnPos ??= new Map(this.base.turnPos)).set(moved.turnId, i);
      else if (moved.kind === "approval") (this.positions.approvalPos ??= new Map(this.base.approvalPos)).set(moved.request.id, i);
    }
  }

  current(name: ScalarField): unknown {
    return name in this.fields ? this.fields[name] : this.base[name];
  }

  set(name: ScalarField, value: unknown): void {
    const present = name in this.fields || name in this.base;
    if (present && Object.is(this.current(name), value)) return;
    this.fields[name] = value;
    this.changedFields = true;
  }

  receipt(receipt: Receipt): void {
    (this.receipts ??= new Map(this.base.deliveries)).set(receipt.message_id, receipt);
  }

  finish(): Timeline {
    if (this.entries === null && !this.changedFields && this.receipts === null) return this.base;
    const next: Timeline = { ...this.base, ...(this.fields as Partial<Timeline>), nextKey: this.nextKey };
    if (this.entries !== null) {
      next.entries = this.entries;
      recordDerivation(this.entries, this.base.entries, this.minIndex);
    }
    if (this.positions.itemPos) next.itemPos = this.positions.itemPos;
    if (this.positions.turnPos) next.turnPos = this.positions.turnPos;
    if (this.positions.approvalPos) next.approvalPos = this.positions.approvalPos;
    if (this.receipts !== null) next.deliveries = this.receipts;
    return next;
  }
}

function mergeDelta(payload: ItemPayload, delta: unknown): ItemPayload {
  if (!isObject(delta) || typeof delta.text !== "string") return payload;
  if (delta.type === "text" && (payload.type === "user_message" || payload.type === "agent_message")) {
    const content = arrayOf(payload.content) as ContentPart[];
    const last = content[content.length - 1];
    // One copy of the parts per delta, changed at its end.
    const parts = content.slice();
    if (last !== undefined && last.type === "text" && typeof last.text === "string") parts[parts.length - 1] = { ...last, text: last.text + delta.text };
    else parts.push({ type: "text", text: delta.text });
    return { ...payload, content: parts };
  }
  if (delta.type === "output" && (payload.type === "command_exec" || payload.type === "tool_call")) {
    return { ...payload, output: (text(payload.output) ?? "") + delta.text };
  }
  return payload;
}

function sameEntry(a: Fields, b: Fields): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.is(a[key], b[key]));
}

function upsertTurn(
  batch: Batch,
  turnId: string,
  status: TurnStatus,
  at: number | undefined,
  extra: { usage?: Json; error?: string },
): void {
  if (status !== "started") batch.set("sessionState", "idle");
  const started = status === "started" ? at : undefined;
  const ended = status === "started" ? undefined : at;
  const index = batch.position("turnPos", turnId);
  if (index === undefined) {
    const entry: TurnEntry = defined({
      kind: "turn" as const,
      key: batch.key("turn"),
      turnId,
      status,
      usage: extra.usage,
      error: extra.error,
      startedAtMs: started,
      endedAtMs: ended,
    });
    batch.append(entry, "turnPos", turnId);
    return;
  }
  const old = batch.list[index] as TurnEntry;
  const next: TurnEntry = defined({
    ...old,
    status,
    usage: extra.usage ?? old.usage,
    error: extra.error ?? old.error,
    startedAtMs: started ?? old.startedAtMs,
    endedAtMs: ended ?? old.endedAtMs,
  });
  if (!sameEntry(old, next)) batch.replace(index, next);
}

/**
 * Where a turn's opening message goes when the machine announced the turn before it: just ahead
 * of the turn's entry, so that the turn follows its message as when the message comes first (the
 * turn's "worked" mark then closes the turn's own work, and the message is not a steer). Only the
 * turn's first item moves; undefined means it is appended.
 */
function turnOpenedBy(batch: Batch, entry: ItemEntry): number | undefined {
  if (entry.payload.type !== "user_message" || entry.turn === null) return undefined;
  const at = batch.position("turnPos", entry.turn);
  if (at === undefined) return undefined;
  const list = batch.list;
  for (let i = at + 1; i < list.length; i++) {
    const other = list[i] as TimelineEntry;
    if (other.kind === "item" && other.turn === entry.turn) return undefined;
  }
  return at;
}

function upsertItem(
  batch: Batch,
  itemId: string,
  payload: ItemPayload,
  streaming: boolean,
  turn: string | undefined,
  at: number | undefined,
): void {
  const index = batch.position("itemPos", itemId);
  if (index === undefined) {
    const entry: ItemEntry = defined({
      kind: "item" as const,
      key: batch.key("item"),
      itemId,
      turn: turn ?? null,
      payload,
      streaming,
      startedAtMs: at,
      endedAtMs: streaming ? undefined : at,
    });
    const before = turnOpenedBy(batch, entry);
    if (before === undefined) batch.append(entry, "itemPos", itemId);
    else batch.insert(before, entry, "itemPos", itemId);
    return;
  }
  const old = batch.list[index] as ItemEntry;
  const next: ItemEntry = defined({
    ...old,
    payload,
    streaming,
    turn: turn ?? old.turn,
    startedAtMs: old.startedAtMs ?? at,
    endedAtMs: !streaming && at !== undefined ? at : old.endedAtMs,
  });
  if (!sameEntry(old, next)) batch.replace(index, next);
}

function newestAgentMessage(list: readonly TimelineEntry[], messageId: string): number {
  for (let i = list.length - 1; i >= 0; i--) {
    const entry = list[i] as TimelineEntry;
    if (entry.kind === "agent_message" && entry.messageId === messageId) return i;
  }
  return -1;
}

function applyPayload(batch: Batch, payload: unknown, at: number | undefined): void {
  const p: Fields = isObject(payload) ? payload : {};
  const type = isObject(payload) && typeof payload.type === "string" ? payload.type : undefined;
  switch (type) {
    case "turn_started":
    case "turn_completed":
    case "turn_failed": {
      const turnId = text(p.turn);
      if (turnId === undefined) return;
      const status: TurnStatus = type === "turn_started" ? "started" : type === "turn_completed" ? "completed" : "failed";
      upsertTurn(batch, turnId, status, at, {
        usage: type === "turn_completed" ? p.usage : undefined,
        error: type === "turn_failed" ? text(p.error) : undefined,
      });
      if (type === "turn_started") batch.set("stopped", null);
      return;
    }
    case "item_started":
    case "item_completed": {
      const itemId = text(p.item_id);
      if (itemId === undefined || !isObject(p.payload)) return;
      upsertItem(batch, itemId, p.payload as ItemPayload, type === "item_started", text(p.turn), at);
      return;
    }
    case "item_delta": {
      const itemId = text(p.item_id);
      const index = itemId === undefined ? undefined : batch.position("itemPos", itemId);
      // A delta for an item that was never started is dropped; item_completed brings it whole.
      if (index === undefined) return;
      const old = batch.list[index] as ItemEntry;
      const merged = mergeDelta(old.payload, p.delta);
      if (merged === old.payload && old.streaming) return;
      batch.replace(index, { ...old, payload: merged, streaming: true });
      return;
    }
    case "state_changed": {
      const state = text(p.state) ?? null;
      batch.set("sessionState", state);
      if (state === "running") batch.set("stopped", null);
      return;
    }
    case "agent_stopped":
      batch.set("stopped", text(p.reason) ?? "");
      return;
    case "agent_started":
      batch.set("stopped", null);
      return;
    case "approval_requested": {
      if (!isObject(p.request) || typeof p.request.id !== "string") return;
      const request: ApprovalRequest = { ...p.request, id: p.request.id };
      const index = batch.position("approvalPos", request.id);
      if (index === undefined) {
        const entry: ApprovalEntry = defined({ kind: "approval" as const, key: batch.key("approval"), request, requestedAtMs: at });
        batch.append(entry, "approvalPos", request.id);
      } else {
        batch.replace(index, { ...(batch.list[index] as ApprovalEntry), request });
      }
      return;
    }
    case "approval_resolved": {
      const id = text(p.approval_id);
      const index = id === undefined ? undefined : batch.position("approvalPos", id);
      if (index === undefined) return;
      const old = batch.list[index] as ApprovalEntry;
      batch.replace(index, defined({ ...old, resolution: text(p.decision_summary) ?? "", resolvedAtMs: at ?? old.resolvedAtMs }));
      return;
    }
    case "session_title":
      batch.set("title", text(p.title) ?? null);
      return;
    case "session_model":
      batch.set("model", text(p.model) ?? null);
      return;
    case "session_effort":
      batch.set("effort", text(p.effort) ?? null);
      return;
    case "session_usage":
      batch.set("usage", p.usage ?? null);
      return;
    case "session_goal":
      batch.set("goal", isObject(p.goal) ? p.goal : null);
      return;
    case "session_issue":
      batch.set("issue", p.issue ?? null);
      return;
    case "session_limit":
      batch.set("limitWait", p.wait ?? null);
      return;
    case "session_commands":
      return;
    case "notice": {
      const entry: NoticeEntry = defined({
        kind: "notice" as const,
        key: batch.key("notice"),
        level: text(p.level) ?? "info",
        message: text(p.message) ?? "",
        atMs: at,
      });
      batch.append(entry);
      return;
    }
    case "agent_message": {
      const messageId = nonEmpty(p.message_id);
      if (messageId !== undefined && newestAgentMessage(batch.list, messageId) >= 0) return;
      const fields = agentMessageFields(p, at, batch.deliveries);
      if (fields === undefined) return;
      batch.append({ ...fields, key: batch.key("msg") });
      return;
    }
    case "agent_message_delivery": {
      const receipt = receiptOf(p.receipt);
      if (receipt === undefined) return;
      batch.receipt(receipt);
      const index = newestAgentMessage(batch.list, receipt.message_id);
      if (index >= 0) batch.replace(index, { ...(batch.list[index] as AgentMessageEntry), delivery: receipt });
      return;
    }
    case "reception_changed":
      batch.set("receptionPaused", p.paused === true);
      return;
    default: {
      const entry: UnknownEntry = { kind: "unknown", key: batch.key("unknown"), method: type ?? "unknown", raw: payload };
      batch.append(entry);
    }
  }
}

/** Applies event records in order; the same timeline when none of them changed anything. */
export function applyEvents(timeline: Timeline, events: readonly EventRecord[]): Timeline {
  if (events.length === 0) return timeline;
  const batch = new Batch(timeline);
  for (const record of events) {
    if (!isObject(record)) continue;
    applyPayload(batch, record.payload, finite(record.at_ms));
  }
  return batch.finish();
}

// Message lists of snapshots and pages.

type ListedMessage = { fields: Omit<AgentMessageEntry, "key">; after: number; identity: string };
type MessageList = { messages: ListedMessage[]; receipts: Map<string, Receipt>; paused: boolean | undefined };

function readMessageList(list: unknown, known: ReadonlyMap<string, Receipt>): MessageList {
  const receipts = new Map<string, Receipt>();
  const pending: Array<{ payload: Fields; at: number | undefined; after: number }> = [];
  let paused: boolean | undefined;
  for (const element of arrayOf(list)) {
    if (!isObject(element) || !isObject(element.message)) continue;
    const message = element.message;
    if (message.type === "agent_message_delivery") {
      const receipt = receiptOf(message.receipt);
      if (receipt !== undefined) receipts.set(receipt.message_id, receipt);
    } else if (message.type === "reception_changed") {
      paused = message.paused === true;
    } else if (message.type === "agent_message") {
      pending.push({ payload: message, at: finite(element.at_ms), after: finite(element.after_items) ?? Number.POSITIVE_INFINITY });
    }
  }
  // Receipts are attached once the whole list is read: a receipt may follow its message.
  const all = new Map([...known, ...receipts]);
  const messages: ListedMessage[] = [];
  for (const { payload, at, after } of pending) {
    const fields = agentMessageFields(payload, at, all);
    if (fields !== undefined) messages.push({ fields, after, identity: messageIdentity(fields) });
  }
  return { messages, receipts, paused };
}

/** Positions of items, turns and approvals in `entries`. */
function positionsOf(entries: readonly TimelineEntry[]) {
  const itemPos = new Map<string, number>();
  const turnPos = new Map<string, number>();
  const approvalPos = new Map<string, number>();
  entries.forEach((entry, index) => {
    if (entry.kind === "item") itemPos.set(entry.itemId, index);
    else if (entry.kind === "turn") turnPos.set(entry.turnId, index);
    else if (entry.kind === "approval") approvalPos.set(entry.request.id, index);
  });
  return { itemPos, turnPos, approvalPos };
}

function sameList(a: readonly TimelineEntry[], b: readonly TimelineEntry[]): boolean {
  return a.length === b.length && a.every((entry, i) => entry === b[i]);
}

function sameTimeline(a: Timeline, b: Timeline): boolean {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]) as Set<keyof Timeline>;
  for (const key of keys) {
    if (key === "itemPos" || key === "turnPos" || key === "approvalPos") continue;
    if (key === "deliveries") {
      if (a.deliveries.size !== b.deliveries.size) return false;
      for (const [id, receipt] of a.deliveries) if (b.deliveries.get(id) !== receipt) return false;
      continue;
    }
    if (!Object.is(a[key], b[key]) || key in a !== key in b) return false;
  }
  return true;
}

// Snapshots.

function mergeSnapshot(timeline: Timeline, session: unknown): Timeline {
  const s: Fields = isObject(session) ? session : {};
  const items = arrayOf(s.items);
  const pending = arrayOf(s.pending);
  const meta = isObject(s.meta) ? s.meta : undefined;
  const itemsBefore = finite(s.items_before) !== undefined && (s.items_before as number) > 0 ? Math.floor(s.items_before as number) : 0;
  let nextKey = timeline.nextKey;
  const snapKey = () => `snap-${nextKey++}`;

  // 1. The message list, with receipts merged over the timeline's (the snapshot's winning).
  const list = readMessageList(s.messages, timeline.deliveries);
  const deliveries = list.receipts.size === 0 ? timeline.deliveries : new Map([...timeline.deliveries, ...list.receipts]);

  // 2. Existing agent messages by identity.
  const byIdentity = new Map<string, AgentMessageEntry>();
  for (const entry of timeline.entries) if (entry.kind === "agent_message") byIdentity.set(messageIdentity(entry), entry);

  const out: TimelineEntry[] = [];
  const emitted = new Set<TimelineEntry>();
  const emitMessage = (message: ListedMessage) => {
    const existing = byIdentity.get(message.identity);
    if (existing !== undefined && !emitted.has(existing)) {
      emitted.add(existing);
      const receipt = existing.messageId === undefined ? undefined : deliveries.get(existing.messageId);
      out.push(receipt === existing.delivery ? existing : defined({ ...existing, delivery: receipt }));
      return;
    }
    out.push({ ...message.fields, key: snapKey() });
  };

  // 3. Items in order, each preceded by the messages anchored before it.
  let waiting = list.messages;
  const emitUpTo = (position: number) => {
    if (waiting.length === 0) return;
    const rest: ListedMessage[] = [];
    for (const message of waiting) {
      if (message.after <= position) emitMessage(message);
      else rest.push(message);
    }
    waiting = rest;
  };
  const snapshotIds = new Set<string>();
  let firstId: string | undefined;
  let position = itemsBefore;
  for (const raw of items) {
    if (!isObject(raw) || typeof raw.item_id !== "string" || !isObject(raw.payload) || snapshotIds.has(raw.item_id)) {
      position += 1;
      continue;
    }
    emitUpTo(position);
    const itemId = raw.item_id;
    snapshotIds.add(itemId);
    firstId ??= itemId;
    const payload = raw.payload as ItemPayload;
    const streaming = raw.streaming === true;
    const index = timeline.itemPos.get(itemId);
    const existing = index === undefined ? undefined : timeline.entries[index];
    if (existing !== undefined && existing.kind === "item") {
      const startedAtMs = finite(raw.started_at_ms) ?? existing.startedAtMs;
      const endedAtMs = finite(raw.ended_at_ms) ?? existing.endedAtMs;
      const same =
        existing.streaming === streaming &&
        existing.startedAtMs === startedAtMs &&
        existing.endedAtMs === endedAtMs &&
        jsonEqual(existing.payload, payload);
      out.push(same ? existing : defined({ ...existing, payload, streaming, startedAtMs, endedAtMs }));
    } else {
      out.push(
        defined({
          kind: "item" as const,
          key: snapKey(),
          itemId,
          turn: null,
          payload,
          streaming,
          startedAtMs: finite(raw.started_at_ms),
          endedAtMs: finite(raw.ended_at_ms),
        }),
      );
    }
    position += 1;
  }
  emitUpTo(Number.POSITIVE_INFINITY);

  // 4. Earlier history the timeline had paged in stays in front, when the snapshot joins onto it.
  let kept: TimelineEntry[] = [];
  let keptHistory = false;
  if (itemsBefore > 0 && timeline.itemsBefore < itemsBefore && firstId !== undefined) {
    const joint = timeline.itemPos.get(firstId);
    // A snapshot whose first item the timeline does not hold cannot be joined: the old front is
    // dropped, so that the list never hides a gap.
    if (joint !== undefined) {
      const snapshotMessages = new Set(list.messages.map((m) => m.identity));
      for (let i = 0; i < joint; i++) {
        const entry = timeline.entries[i] as TimelineEntry;
        if (entry.kind === "item" && !snapshotIds.has(entry.itemId)) kept.push(entry);
        else if (entry.kind === "agent_message" && !snapshotMessages.has(messageIdentity(entry)) && !emitted.has(entry)) {
          kept.push(entry);
        }
      }
      keptHistory = true;
    }
  }
  if (!keptHistory) kept = [];

  // 5. Pending approvals after everything else.
  const approvals: TimelineEntry[] = [];
  const seenApprovals = new Set<string>();
  for (const value of pending) {
    if (!isObject(value) || typeof value.id !== "string" || seenApprovals.has(value.id)) continue;
    const request: ApprovalRequest = { ...value, id: value.id };
    seenApprovals.add(request.id);
    const index = timeline.approvalPos.get(request.id);
    const existing = index === undefined ? undefined : timeline.entries[index];
    if (existing !== undefined && existing.kind === "approval") {
      const same = existing.resolution === undefined && jsonEqual(existing.request, request);
      if (same) approvals.push(existing);
      else {
        const copy: ApprovalEntry = { ...existing, request };
        delete copy.resolution;
        delete copy.resolvedAtMs;
        approvals.push(copy);
      }
    } else {
      approvals.push({ kind: "approval", key: snapKey(), request });
    }
  }

  // 6. The new timeline.
  let entries: readonly TimelineEntry[] = [...kept, ...out, ...approvals];
  if (sameList(entries, timeline.entries)) entries = timeline.entries;
  const next: Timeline = {
    ...timeline,
    ...(entries === timeline.entries ? {} : positionsOf(entries)),
    entries,
    deliveries,
    itemsBefore: keptHistory ? timeline.itemsBefore : itemsBefore,
    pagedEntries: kept.length,
    nextKey,
  };
  if (meta !== undefined) {
    if (meta.state !== undefined) next.sessionState = text(meta.state) ?? null;
    if (meta.title !== undefined) next.title = text(meta.title) ?? null;
    if (meta.model !== undefined) next.model = text(meta.model) ?? null;
    if (meta.usage !== undefined) next.usage = meta.usage ?? null;
    next.effort = text(meta.effort) ?? null;
    next.goal = isObject(meta.goal) ? (meta.goal as Goal) : null;
    next.limitWait = meta.limit_wait ?? null;
    next.issue = meta.issue ?? null;
    next.stopped = text(meta.stopped_reason) ?? null;
  }
  if (list.paused !== undefined) next.receptionPaused = list.paused;
  return sameTimeline(next, timeline) ? timeline : next;
}

// Earlier pages.

function mergeOlder(timeline: Timeline, page: OlderPage): Timeline {
  if (!isObject(page)) return timeline;
  const start = finite(page.start);
  if (page.before !== timeline.itemsBefore || start === undefined || start < 0 || !(start < page.before)) return timeline;
  let nextKey = timeline.nextKey;
  const list = readMessageList(page.messages, timeline.deliveries);
  const front: TimelineEntry[] = [];
  let waiting = list.messages;
  const emitUpTo = (position: number) => {
    if (waiting.length === 0) return;
    const rest: ListedMessage[] = [];
    for (const message of waiting) {
      if (message.after <= position) front.push({ ...message.fields, key: `snap-${nextKey++}` });
      else rest.push(message);
    }
    waiting = rest;
  };
  const added = new Set<string>();
  let position = Math.floor(start);
  for (const raw of arrayOf(page.items)) {
    emitUpTo(position);
    position += 1;
    if (!isObject(raw) || typeof raw.item_id !== "string" || !isObject(raw.payload)) continue;
    if (timeline.itemPos.has(raw.item_id) || added.has(raw.item_id)) continue;
    added.add(raw.item_id);
    front.push(
      defined({
        kind: "item" as const,
        key: `snap-${nextKey++}`,
        itemId: raw.item_id,
        turn: null,
        payload: raw.payload as ItemPayload,
        streaming: raw.streaming === true,
        startedAtMs: finite(raw.started_at_ms),
        endedAtMs: finite(raw.ended_at_ms),
      }),
    );
  }
  emitUpTo(Number.POSITIVE_INFINITY);
  const entries = front.length === 0 ? timeline.entries : [...front, ...timeline.entries];
  // The timeline's own receipts win over the page's older ones.
  const deliveries = list.receipts.size === 0 ? timeline.deliveries : new Map([...list.receipts, ...timeline.deliveries]);
  return {
    ...timeline,
    ...(front.length === 0 ? {} : positionsOf(entries)),
    entries,
    deliveries,
    itemsBefore: Math.floor(start),
    pagedEntries: timeline.pagedEntries + front.length,
    nextKey,
  };
}

// The reducer.

export function reduceTimeline(state: TimelineState, action: TimelineAction): TimelineState {
  let timeline: Timeline;
  switch (action?.type) {
    case "snapshot":
      timeline = mergeSnapshot(state.timeline, action.session);
      break;
    case "replay":
      timeline = applyEvents(state.timeline, Array.isArray(action.events) ? action.events : []);
      break;
    case "event":
      timeline = applyEvents(state.timeline, [action.event]);
      break;
    case "hydrate":
      timeline = action.state;
      break;
    case "older":
      timeline = mergeOlder(state.timeline, action.page);
      break;
    default:
      return state;
  }
  const seq = action.seq !== undefined ? action.seq : state.seq;
  if (timeline === state.timeline && seq === state.seq) return state;
  return { timeline, seq };
}

// The cached form.

/** How many items the entries that earlier pages added hold. */
function pagedItems(timeline: Timeline): number {
  let items = 0;
  for (let i = 0; i < timeline.pagedEntries && i < timeline.entries.length; i++) {
    if ((timeline.entries[i] as TimelineEntry).kind === "item") items += 1;
  }
  return items;
}

/**
 * The timeline without what earlier pages added, as if they had never been loaded: those items
 * count as before the start again, so scrolling up fetches them anew.
 */
export function withoutEarlierPages(timeline: Timeline): Timeline {
  if (timeline.pagedEntries <= 0) return timeline;
  const entries = timeline.entries.slice(timeline.pagedEntries);
  return { ...timeline, ...positionsOf(entries), entries, itemsBefore: timeline.itemsBefore + pagedItems(timeline), pagedEntries: 0 };
}

export function toCachedTimeline(timeline: Timeline): CachedTimeline {
  const itemsBefore = timeline.itemsBefore + pagedItems(timeline);
  const cached: CachedTimeline = {
    entries: timeline.entries.slice(timeline.pagedEntries),
    sessionState: timeline.sessionState,
    title: timeline.title,
    model: timeline.model,
    usage: timeline.usage,
    nextKey: timeline.nextKey,
  };
  if ("effort" in timeline) cached.effort = timeline.effort ?? null;
  if ("goal" in timeline) cached.goal = timeline.goal ?? null;
  if (itemsBefore > 0) cached.itemsBefore = itemsBefore;
  return cached;
}

function wellFormed(value: unknown): value is TimelineEntry {
  if (!isObject(value) || typeof value.key !== "string") return false;
  switch (value.kind) {
    case "item":
      return typeof value.itemId === "string" && isObject(value.payload);
    case "turn":
      return typeof value.turnId === "string";
    case "approval":
      return isObject(value.request) && typeof value.request.id === "string";
    case "agent_message":
      return isObject(value.from) && isObject(value.to) && typeof value.text === "string";
    case "notice":
    case "unknown":
      return true;
    default:
      return false;
  }
}

/** The number after the last "-" of an entry key, when there is one. */
function keyNumber(key: string): number | undefined {
  const match = /-(\d+)$/.exec(key);
  return match === null ? undefined : Number(match[1]);
}

export function fromCachedTimeline(value: unknown): Timeline {
  const timeline = emptyTimeline();
  if (!isObject(value)) return timeline;
  const entries: TimelineEntry[] = [];
  const keys = new Set<string>();
  const ids = new Set<string>();
  let largestKey = -1;
  for (const raw of arrayOf(value.entries)) {
    if (!wellFormed(raw) || keys.has(raw.key)) continue;
    // Two entries for one item, turn or approval would break the position maps: the first wins.
    const id =
      raw.kind === "item" ? `i${raw.itemId}` : raw.kind === "turn" ? `t${raw.turnId}` : raw.kind === "approval" ? `a${raw.request.id}` : null;
    if (id !== null && ids.has(id)) continue;
    if (id !== null) ids.add(id);
    keys.add(raw.key);
    largestKey = Math.max(largestKey, keyNumber(raw.key) ?? -1);
    entries.push(raw);
  }
  Object.assign(timeline, positionsOf(entries));
  timeline.entries = entries;
  timeline.sessionState = text(value.sessionState) ?? null;
  timeline.title = text(value.title) ?? null;
  timeline.model = text(value.model) ?? null;
  if ("effort" in value) timeline.effort = text(value.effort) ?? null;
  timeline.usage = isObject(value.usage) ? value.usage : null;
  if ("goal" in value) timeline.goal = isObject(value.goal) && typeof value.goal.objective === "string" ? (value.goal as Goal) : null;
  const before = finite(value.itemsBefore);
  timeline.itemsBefore = before !== undefined && before > 0 ? Math.floor(before) : 0;
  // New keys continue after the largest one kept, so they never collide with a restored entry.
  const stored = finite(value.nextKey);
  timeline.nextKey = Math.max(stored !== undefined && stored > 0 ? Math.floor(stored) : 0, largestKey + 1, entries.length);
  return timeline;
}
