// How an open chat's own subscription feeds the page's chat state: every notification goes to the
// attention store and the notification tracker as the status subscriptions' do, and what the chat
// screen shows counts as seen. The chat screen and the new-chat screen's hand-off, which starts the
// chat's transcript before its screen shows, pass the same links.
//
//   useChatTimeline(hostId, sessionId, visible, connected, openChatLinks({ hostId, sessionId }));

import { applyAttention, type ChatRef } from "../attention/store";
import type { ChatTimelineLinks } from "../transcript";
import { applySubscriptionNotification } from "./apply";
import type { SubscriptionNotification as ListNotification } from "./decode";

export function openChatLinks(chat: ChatRef): ChatTimelineLinks {
  return {
    onNotification: (notification, info) =>
      applySubscriptionNotification(chat, { ...notification, hostId: chat.hostId } as ListNotification, info.visible, info.title),
    onViewed: (throughSeq) => applyAttention(chat, { type: "viewed", throughSeq }),
  };
}
