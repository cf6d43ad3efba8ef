// One decoded subscription notification of a chat, fed into the attention store and the
// notification tracker, with the sequence numbers it carries observed. The fleet's status
// subscriptions and the open chat's own subscription both come through here.

import { notifyChatEvent } from "../attention/deliver";
import { chatNotifier } from "../attention/notifier";
import { applyAttention, type ChatRef, type EventPayload } from "../attention/store";
import type { SubscriptionNotification } from "./decode";
import { observeSeq } from "./observed";
import { isObject } from "../../shared/fields";

function applyEvent(chat: ChatRef, payload: unknown, seq: unknown, visible: () => boolean, title: () => string): void {
  if (!isObject(payload) || typeof seq !== "number" || !Number.isFinite(seq)) return;
  applyAttention(chat, { type: "event", payload: payload as EventPayload, seq, visible: visible(), atMs: Date.now() });
  notifyChatEvent({ ...chat, seq, payload: payload as EventPayload }, () => title() || "New chat", visible);
}

export function applySubscriptionNotification(
  chat: ChatRef,
  notification: SubscriptionNotification,
  visible: () => boolean,
  title: () => string,
): void {
  switch (notification.method) {
    case "snapshot": {
      const { event_seq: seq, session } = notification.params;
      const meta = isObject(session) && isObject(session.meta) ? session.meta : undefined;
      if (meta !== undefined && typeof meta.state === "string") {
        const pending = typeof meta.pending_approvals === "number" ? meta.pending_approvals : 0;
        chatNotifier.snapshot(chat, seq, meta.state === "requires_action" || pending > 0);
        applyAttention(chat, {
          type: "snapshot",
          state: meta.state,
          lastSeq: seq,
          attentionSeq: typeof meta.attention_seq === "number" ? meta.attention_seq : seq,
          pendingApprovals: pending,
          visible: visible(),
          ...(typeof meta.title === "string" ? { title: meta.title } : {}),
        });
      }
      observeSeq(chat, seq);
      return;
    }
    case "replay":
      for (const event of notification.params.events) {
        if (isObject(event)) applyEvent(chat, event.payload, event.seq, visible, title);
      }
      observeSeq(chat, notification.params.high_water_seq);
      return;
    case "event":
      applyEvent(chat, notification.params.event.payload, notification.params.seq, visible, title);
      observeSeq(chat, notification.params.seq);
      return;
    case "detached":
      // Status subscriptions are renewed by the native side; the chat screen handles its own.
      return;
  }
}
