// A child chat that this chat started (a `dispatch` collaboration call), read from the call's input
// and output, the child's messages to this chat, and its live record when the page knows it.

import type { ItemEntry } from "../../model/transcript/types";
import { isObject, type Fields } from "../../shared/fields";
import { handleSession } from "./peers";
import { jsonObject } from "./tools";

/** What this chat's messages with the child last said (the transcript view derives it). */
export type ChildMessages = { text: string | null; stoppedAtMs: number | null; running?: boolean | null };

/** The child's chat as the page knows it live. */
export type ChildLive = { state: string | null; errored: boolean; title: string | null; lastActivityMs: number | null };

export type ChildState = "failed" | "starting…" | "needs you" | "working" | "idle";

export type ChildCardData = {
  agentId: string;
  title: string;
  handle: string;
  sessionId: string;
  machineName: string;
  otherMachine: boolean;
  state: ChildState;
  /** The idle child's last message. */
  lastText: string | null;
  startMs: number | null;
  /** Where the elapsed time stops; null while it ticks. */
  endMs: number | null;
};

const str = (value: unknown): string => (typeof value === "string" ? value.trim() : "");
const KNOWN_STATES = new Set(["idle", "running", "requires_action"]);

function firstLine(text: string): string {
  for (const line of text.split("\n")) if (line.trim() !== "") return line.trim();
  return "";
}

export type DispatchCall = {
  agentId: string;
  title: string;
  handle: string;
  sessionId: string;
  machineName: string;
  otherMachine: boolean;
  /** The state the call's output reported, when it is one the page knows. */
  state: string | null;
  lastMessage: string;
  failed: boolean;
};

/** The child a dispatch call names, from its input and, once it answered, its output. */
export function readDispatch(entry: ItemEntry): DispatchCall {
  const p = entry.payload;
  const input = jsonObject(p.input) ?? {};
  const outputText = typeof p.output === "string" ? p.output : "";
  const output = jsonObject(p.output);
  const status: Fields = (output !== null && (isObject(output.status) ? output.status : isObject(output.session) ? output.session : null)) || {};
  const handle = str(output?.handle) || str(status.handle);
  const machine = str(status.machine);
  const parent = isObject(status.parent) ? status.parent : {};
  const otherMachine = machine !== "" && str(parent.machine) !== "" ? machine !== str(parent.machine) : str(input.machine) !== "";
  const state = str(status.state);
  const presentation = isObject(p.presentation) ? p.presentation : {};
  return {
    agentId: str(status.agent_id) || str(input.agent) || str(input.agent_id),
    title: str(status.title) || str(input.title) || firstLine(typeof input.prompt === "string" ? input.prompt : ""),
    handle,
    sessionId: str(status.session_id) || handleSession(handle),
    machineName: str(status.machine_name) || str(input.machine),
    otherMachine,
    state: KNOWN_STATES.has(state) ? state : null,
    lastMessage: typeof status.last_message === "string" ? status.last_message : "",
    failed: presentation.failed === true || (outputText.trim() !== "" && handle === ""),
  };
}

/** The card of a child chat: which state it is in, what it last said and how long it has run. */
export function childCard(entry: ItemEntry, messages: ChildMessages | undefined, live: ChildLive | null): ChildCardData {
  const call = readDispatch(entry);
  const fromMessages = messages?.running === true ? "running" : messages?.running === false || (messages?.stoppedAtMs ?? null) !== null ? "idle" : null;
  const known = live?.state != null && KNOWN_STATES.has(live.state) ? live.state : null;
  const source = known ?? fromMessages ?? call.state;
  let state: ChildState;
  if (call.failed) state = "failed";
  else if (entry.streaming || source === null) state = "starting…";
  else if (source === "requires_action") state = "needs you";
  else if (source === "running") state = "working";
  else if (live?.errored === true) state = "failed";
  else state = "idle";
  const active = state === "starting…" || state === "working" || state === "needs you";
  const endMs = active && !call.failed ? null : (live?.lastActivityMs ?? messages?.stoppedAtMs ?? entry.endedAtMs ?? entry.startedAtMs ?? null);
  const lastText = messages?.text ?? (call.lastMessage !== "" ? call.lastMessage : null);
  return {
    agentId: call.agentId,
    title: (live?.title ?? "") || call.title,
    handle: call.handle,
    sessionId: call.sessionId,
    machineName: call.machineName,
    otherMachine: call.otherMachine,
    state,
    lastText: state === "idle" ? lastText : null,
    startMs: entry.startedAtMs ?? null,
    endMs,
  };
}
