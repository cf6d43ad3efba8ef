// Which chat events deserve a notification: one per finished or failed turn and one per wait for
// the user, however the wait is announced (a state change, an approval request, or both), and
// never twice for the same event.

import { conversationKey } from "../../platform/gateway/keys";
import { analyticsAgentId, trackEvent } from "../../platform/telemetry/analytics";
import type { ChatRef, EventPayload } from "./store";

export type NotificationKind = "attention" | "completed" | "failed";

export const NOTIFICATION_BODIES: Record<NotificationKind, string> = {
  attention: "Needs your attention.",
  completed: "Response ready.",
  failed: "Chat encountered an error.",
};

type NotifierRecord = { seq: number; waiting: boolean; stateAnnounced: boolean; approvals: Set<string> };

const records = new Map<string, NotifierRecord>();

let agentOf: (chat: ChatRef) => string | undefined = () => undefined;

/** Where the notifier learns a chat's agent (for the usage event of a finished turn). */
export function setChatAgentSource(source: (chat: ChatRef) => string | undefined): void {
  agentOf = source;
}

function recordOf(key: string): NotifierRecord {
  let record = records.get(key);
  if (record === undefined) records.set(key, (record = { seq: -1, waiting: false, stateAnnounced: false, approvals: new Set() }));
  return record;
}

export type ClaimedEvent = ChatRef & { seq: unknown; payload: EventPayload; visible: boolean; replayed: boolean };

export const chatNotifier = {
  /** A status snapshot starts the chat's record afresh, unless the record already went past it. */
  snapshot(chat: ChatRef, seq: number, waiting: boolean): void {
    const key = conversationKey(chat);
    const record = records.get(key);
    if (record !== undefined && record.seq >= seq) return;
    records.set(key, { seq, waiting, stateAnnounced: false, approvals: new Set() });
  },

  /** The kind to announce for the event, or null. */
  claim(event: ClaimedEvent): NotificationKind | null {
    const record = recordOf(conversationKey(event));
    const seq = event.seq;
    if (typeof seq !== "number" || !Number.isFinite(seq) || seq <= record.seq) return null;
    let kind: NotificationKind | null = null;
    const payload = event.payload;
    if (payload.type === "turn_completed") trackEvent({ name: "chat_turn_completed", agent_id: analyticsAgentId(agentOf(event)) });
    switch (payload.type) {
      case "approval_requested": {
        const request = payload.request as { id?: unknown } | undefined;
        const id = request?.id;
        if (typeof id === "string" && !record.approvals.has(id)) {
          if (!record.stateAnnounced) kind = "attention";
          record.approvals.add(id);
        }
        record.stateAnnounced = false;
        record.waiting = true;
        break;
      }
      case "approval_resolved":
        if (typeof payload.approval_id === "string") record.approvals.delete(payload.approval_id);
        record.waiting = record.approvals.size > 0;
        record.stateAnnounced = false;
        break;
      case "state_changed": {
        const waiting = payload.state === "requires_action";
        if (waiting && !record.waiting) {
          kind = "attention";
          record.stateAnnounced = true;
        } else if (!waiting) {
          record.stateAnnounced = false;
        }
        record.waiting = waiting;
        break;
      }
      case "turn_started":
      case "turn_completed":
      case "turn_failed":
        record.waiting = false;
        record.stateAnnounced = false;
        record.approvals.clear();
        if (payload.type === "turn_completed") kind = "completed";
        if (payload.type === "turn_failed") kind = "failed";
        break;
    }
    record.seq = seq;
    return event.visible || event.replayed ? null : kind;
  },

  /** Forgets the records of chats that `keep` refuses. */
  prune(keep: (chat: ChatRef) => boolean): void {
    for (const key of [...records.keys()]) {
      const at = key.indexOf("\u0000");
      if (!keep({ hostId: key.slice(0, at), sessionId: key.slice(at + 1) })) records.delete(key);
    }
  },
};
