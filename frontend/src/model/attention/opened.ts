// Opening a chat from a list: the chat counts as seen up to what the list knew of it.

import { observeSeq } from "../chatlist/observed";
import { applyAttention } from "./store";

export function markChatOpened(row: { hostId: string; sessionId: string; lastSeq: number }): void {
  applyAttention(row, { type: "viewed", throughSeq: row.lastSeq });
  observeSeq(row, row.lastSeq);
}
