// Builders of gateway payloads for the transcript's tests and benchmark.

import type { EventRecord } from "./types";

export const text = (t: string) => ({ type: "text", text: t });

export const started = (itemId: string, payload: Record<string, unknown>, turn?: string) => ({
  type: "item_started",
  item_id: itemId,
  payload,
  ...(turn === undefined ? {} : { turn }),
});
export const delta = (itemId: string, d: Record<string, unknown>) => ({ type: "item_delta", item_id: itemId, delta: d });
export const textDelta = (itemId: string, t: string) => delta(itemId, { type: "text", text: t });
export const outputDelta = (itemId: string, t: string) => delta(itemId, { type: "output", text: t });
export const completed = (itemId: string, payload: Record<string, unknown>) => ({ type: "item_completed", item_id: itemId, payload });

export const agentText = (t = "") => ({ type: "agent_message", content: t === "" ? [] : [text(t)] });
export const userText = (t: string) => ({ type: "user_message", content: [text(t)] });
export const command = (cmd: string, output = "", cwd?: string) => ({ type: "command_exec", command: cmd, output, ...(cwd === undefined ? {} : { cwd }) });
export const fileChange = (path: string, unified = "@@ -1 +1 @@\n-a\n+b\n") => ({ type: "file_change", path, applied: true, diff: { unified, synthetic_hunks: false } });
export const reasoning = (summary: string, detail?: string) => ({ type: "reasoning", summary, ...(detail === undefined ? {} : { detail }) });
export const toolCall = (name: string, kind: string, extra: Record<string, unknown> = {}) => ({ type: "tool_call", name, kind, input: {}, output: "", ...extra });

export const turnStarted = (turn: string) => ({ type: "turn_started", turn });
export const turnCompleted = (turn: string, usage: unknown = { tokens: 1 }) => ({ type: "turn_completed", turn, usage });
export const turnFailed = (turn: string, error: string) => ({ type: "turn_failed", turn, error });

export const peer = (handle: string, title?: string, agentId = "agent") => ({ handle, agent_id: agentId, ...(title === undefined ? {} : { title }) });
export const agentMessage = (fields: Record<string, unknown>) => ({
  type: "agent_message",
  from: peer("me/parent", "Parent"),
  to: peer("me/child", "Child"),
  text: "hello",
  direction: "in",
  hops: 0,
  ...fields,
});

/** Event records with increasing sequence numbers and times (one second apart by default). */
export function records(payloads: readonly unknown[], { firstSeq = 1, startMs = 1_000_000, stepMs = 1000 } = {}): EventRecord[] {
  return payloads.map((payload, i) => ({ seq: firstSeq + i, at_ms: startMs + i * stepMs, payload }));
}

/** A session item as snapshots and pages carry it. */
export const item = (itemId: string, payload: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
  item_id: itemId,
  payload,
  streaming: false,
  ...extra,
});
