// What the user has not seen yet and what needs the user, per chat: the attention store. Status
// snapshots, live events, the user's prompts and views move an entry forward; nothing moves it
// back (every step compares sequence numbers). The seen position it raises is written back to the
// chat's machine through the seen queue.
//
//   applyAttention(chat, { type: "event", payload, seq, visible: false, atMs: Date.now() });
//   const entry = useAttention(chat);

import { conversationKey } from "../../platform/gateway/keys";
import { createStore, useStore } from "../../shared/store";
import { queueSeen } from "./seen";

export type Activity = "idle" | "running" | "requires_action" | string;

export type AttentionEntry = {
  activity: Activity | null;
  statusSeq: number;
  attentionSeq: number;
  seenSeq: number;
  pendingApprovals: number | null;
  errored: boolean;
  title: string | null;
  titleSeq: number;
  lastActivityMs: number;
};

export type ChatRef = { hostId: string; sessionId: string };

export const NEW_ENTRY: AttentionEntry = Object.freeze({
  activity: null,
  statusSeq: 0,
  attentionSeq: 0,
  seenSeq: 0,
  pendingApprovals: null,
  errored: false,
  title: null,
  titleSeq: 0,
  lastActivityMs: 0,
});

export type EventPayload = { type?: unknown; [field: string]: unknown };

export type AttentionAction =
  | { type: "prompt_accepted"; observedSeq: number }
  | { type: "viewed"; throughSeq: number }
  | {
      type: "snapshot";
      state: Activity;
      lastSeq: number;
      attentionSeq: number;
      pendingApprovals: number;
      visible: boolean;
      title?: string;
    }
  | { type: "event"; payload: EventPayload; seq: number; visible: boolean; atMs: number };

const ACTIVITY_BEARING = new Set([
  "state_changed",
  "turn_started",
  "turn_completed",
  "turn_failed",
  "approval_requested",
  "approval_resolved",
  "session_title",
  "notice",
]);
const ATTENTION_RAISING = new Set(["turn_completed", "turn_failed", "approval_requested"]);

/** Only the fields that change are replaced; an entry with no change is returned as it was. */
function patch(entry: AttentionEntry, fields: Partial<AttentionEntry>): AttentionEntry {
  let changed = false;
  for (const [key, value] of Object.entries(fields)) {
    if (entry[key as keyof AttentionEntry] !== value) changed = true;
  }
  return changed ? { ...entry, ...fields } : entry;
}

/** One step of an entry. */
export function reduceAttention(entry: AttentionEntry, action: AttentionAction): AttentionEntry {
  switch (action.type) {
    case "prompt_accepted":
      if (entry.statusSeq > action.observedSeq) return entry;
      return patch(entry, { activity: "running", errored: false });
    case "viewed":
      if (action.throughSeq <= entry.seenSeq) return entry;
      return patch(entry, { seenSeq: action.throughSeq });
    case "snapshot": {
      if (action.lastSeq < entry.statusSeq) return entry;
      const fields: Partial<AttentionEntry> = {
        attentionSeq: Math.max(entry.attentionSeq, action.attentionSeq),
        activity: action.state,
        statusSeq: action.lastSeq,
        pendingApprovals: action.pendingApprovals,
      };
      if (action.title !== undefined && action.lastSeq > entry.titleSeq) {
        fields.title = action.title;
        fields.titleSeq = action.lastSeq;
      }
      if (action.visible) fields.seenSeq = Math.max(entry.seenSeq, action.lastSeq);
      return patch(entry, fields);
    }
    case "event": {
      const { payload, seq } = action;
      const type = typeof payload.type === "string" ? payload.type : "";
      const fields: Partial<AttentionEntry> = {};
      // Titles and activity times follow even old events.
      if (type === "session_title" && seq > entry.titleSeq && typeof payload.title === "string") {
        fields.title = payload.title;
        fields.titleSeq = seq;
      }
      if (ACTIVITY_BEARING.has(type) && action.atMs > entry.lastActivityMs) fields.lastActivityMs = action.atMs;
      if (seq > entry.statusSeq) {
        let status: Partial<AttentionEntry> | null = null;
        switch (type) {
          case "state_changed":
            status = { activity: typeof payload.state === "string" ? payload.state : entry.activity };
            break;
          case "turn_started":
            status = { activity: "running", errored: false };
            break;
          case "turn_completed":
            status = { activity: "idle", errored: false };
            break;
          case "turn_failed":
            status = { activity: "idle", errored: true };
            break;
          case "approval_requested":
            status = { activity: "requires_action", pendingApprovals: (entry.pendingApprovals ?? 0) + 1 };
            break;
          case "approval_resolved":
            status = { pendingApprovals: Math.max(0, (entry.pendingApprovals ?? 0) - 1) };
            break;
        }
        if (status !== null) {
          Object.assign(fields, status, { statusSeq: seq });
          if (ATTENTION_RAISING.has(type)) {
            fields.attentionSeq = Math.max(entry.attentionSeq, seq);
            if (action.visible) fields.seenSeq = Math.max(entry.seenSeq, seq);
          }
        }
      }
      return patch(entry, fields);
    }
  }
}

type AttentionState = { byConversation: Record<string, AttentionEntry> };

export const attentionStore = createStore<AttentionState>()(() => ({ byConversation: {} }));

export function attentionEntry(chat: ChatRef): AttentionEntry | undefined {
  return attentionStore.getState().byConversation[conversationKey(chat)];
}

export function useAttention(chat: ChatRef): AttentionEntry | undefined {
  const key = conversationKey(chat);
  return useStore(attentionStore, (s) => s.byConversation[key]);
}

/** Applies one action to the chat's entry (a missing entry starts as the new one). */
export function applyAttention(chat: ChatRef, action: AttentionAction): void {
  const key = conversationKey(chat);
  const state = attentionStore.getState();
  const before = state.byConversation[key];
  const entry = reduceAttention(before ?? NEW_ENTRY, action);
  if (entry === before || (before === undefined && entry === NEW_ENTRY)) return;
  attentionStore.setState({ byConversation: { ...state.byConversation, [key]: entry } });
  if (entry.seenSeq > (before ?? NEW_ENTRY).seenSeq) queueSeen(chat, entry.seenSeq);
}

export type ListSnapshot = ChatRef & {
  lastSeenSeq: number | undefined;
  state: Activity;
  lastSeq: number;
  attentionSeq: number;
  pendingApprovals: number;
  visible: boolean;
};

/** What the session lists say of every listed chat, written to the store at once. */
export function applyListSnapshots(snapshots: readonly ListSnapshot[]): void {
  const state = attentionStore.getState();
  let next: Record<string, AttentionEntry> | null = null;
  const raised: Array<[ChatRef, number]> = [];
  for (const s of snapshots) {
    const key = conversationKey(s);
    const before = (next ?? state.byConversation)[key];
    let entry = before ?? NEW_ENTRY;
    // The machine already knows the list's own seen position: that raise is not sent back.
    if (typeof s.lastSeenSeq === "number" && Number.isFinite(s.lastSeenSeq) && s.lastSeenSeq > entry.seenSeq) {
      entry = { ...entry, seenSeq: s.lastSeenSeq };
    }
    const fromList = entry.seenSeq;
    entry = reduceAttention(entry, {
      type: "snapshot",
      state: s.state,
      lastSeq: s.lastSeq,
      attentionSeq: s.attentionSeq,
      pendingApprovals: s.pendingApprovals,
      visible: s.visible,
    });
    if (entry === before || (before === undefined && entry === NEW_ENTRY)) continue;
    next ??= { ...state.byConversation };
    next[key] = entry;
    if (entry.seenSeq > fromList) raised.push([s, entry.seenSeq]);
  }
  if (next === null) return;
  attentionStore.setState({ byConversation: next });
  for (const [chat, seq] of raised) queueSeen(chat, seq);
}

/** Forgets the entries of chats that `keep` refuses. */
export function pruneAttention(keep: (chat: ChatRef) => boolean): void {
  const state = attentionStore.getState();
  let next: Record<string, AttentionEntry> | null = null;
  for (const key of Object.keys(state.byConversation)) {
    const at = key.indexOf("\u0000");
    if (keep({ hostId: key.slice(0, at), sessionId: key.slice(at + 1) })) continue;
    next ??= { ...state.byConversation };
    delete next[key];
  }
  if (next !== null) attentionStore.setState({ byConversation: next });
}

export function statusSeqOf(chat: ChatRef): number {
  return attentionEntry(chat)?.statusSeq ?? 0;
}

/** The entry's title when it is newer than the list's, else the list's. */
export function titleOf(entry: AttentionEntry | undefined, listTitle: string | null | undefined, lastSeq: number | undefined): string {
  if (entry?.title != null && entry.titleSeq > (lastSeq ?? 0)) return entry.title;
  return listTitle ?? "";
}
