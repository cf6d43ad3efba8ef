// What the collaboration tests share: messages and receipts as the transcript model makes them.

import type { AgentMessageEntry, Receipt } from "../../model/transcript/types";

export const HERE = { handle: "s-here", title: "Fix the parser", agent_id: "claude", machine_name: "laptop" };
export const THERE = { handle: "desk/s-there", title: "Review the docs", agent_id: "codex", machine_name: "desk" };

let key = 0;

/** A message of this chat: sent to THERE (`out`), or received from it (`in`). */
export function message(direction: "in" | "out", over: Partial<AgentMessageEntry> = {}): AgentMessageEntry {
  key += 1;
  return {
    kind: "agent_message",
    key: `m${key}`,
    from: direction === "out" ? HERE : THERE,
    to: direction === "out" ? THERE : HERE,
    text: `message ${key}`,
    direction,
    hops: 0,
    report: false,
    messageId: `msg-${key}`,
    ...over,
  };
}

export const receipt = (state: string, fields: Partial<Receipt> = {}): Receipt => ({ message_id: "msg", state, ...fields });
