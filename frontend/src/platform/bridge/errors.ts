// What a failed native command carries, how the page classifies it, and the one sentence shown for
// it. A rejection is never wrapped: callers receive the native value and switch on these predicates.

import { isObject } from "../../shared/fields";

/** A failure of a gateway request, tagged by `type`. */
export type GatewayError =
  | { type: "not_connected"; host_id: string }
  | { type: "timeout"; host_id: string; ms: number }
  | { type: "rpc"; code: number; message: string }
  | { type: "protocol_mismatch"; client: string; gateway: string }
  | { type: "transport"; message: string }
  | { type: "incompatible"; gateway: string; expected: string };

/** A command error object: a message plus one flag or code of the owning command family. */
export type CommandError = {
  message: string;
  needs_interactive?: boolean;
  busy?: boolean;
  unsupported?: boolean;
  code?: string;
};

/** The error object of the Slack and Linear commands. */
export type CodedError = { code: string; message: string };

/** Anything a rejected command may carry: a sentence, one of the objects above, or a script error. */
export type Failure = unknown;

/** What the page shows for a request to a machine whose connection is gone or never started. */
export const NOT_CONNECTED_TEXT = "This machine is not connected.";

/** The daemon's JSON-RPC codes the page acts on. */
export const METHOD_NOT_FOUND = -32601;
export const INVALID_PARAMS = -32602;
export const FEATURE_DISABLED = -32011;

export function isNotConnected(e: unknown): boolean {
  return isObject(e) && e.type === "not_connected";
}

export function isTimeout(e: unknown): boolean {
  return isObject(e) && e.type === "timeout";
}

export function isIncompatible(e: unknown): boolean {
  return isObject(e) && e.type === "incompatible";
}

export function isRpcError(e: unknown): boolean {
  return isObject(e) && e.type === "rpc" && typeof e.code === "number";
}

export function isMethodNotFound(e: unknown): boolean {
  return isObject(e) && e.code === METHOD_NOT_FOUND;
}

export function isInvalidParams(e: unknown): boolean {
  return isObject(e) && e.code === INVALID_PARAMS;
}

/** The daemon refused a parameter it does not know; its message names it between backticks. */
export function isUnknownParam(e: unknown, name: string): boolean {
  return isObject(e) && e.code === INVALID_PARAMS && typeof e.message === "string" && e.message.includes(`\`${name}\``);
}

/** SSH wanted a person at the keyboard (a host key to accept, a key to unlock). */
export function needsInteractive(e: unknown): boolean {
  return isObject(e) && "needs_interactive" in e && Boolean(e.needs_interactive);
}

/** The Slack error object, when the failure is one. */
export function slackError(e: unknown): CodedError | null {
  return isObject(e) && typeof e.code === "string" && typeof e.message === "string" ? (e as CodedError) : null;
}

function nonEmpty(value: unknown): string {
  return typeof value === "string" && value !== "" ? value : "unknown";
}

function jsonText(value: unknown): string {
  try {
    const text = JSON.stringify(value);
    if (typeof text === "string") return text;
  } catch {
    // Cycles and the like: the string form below.
  }
  return String(value);
}

/** The one sentence the page shows for any failure. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message !== "" ? e.message : String(e);
  if (!isObject(e)) return String(e);
  if (typeof e.message === "string" && e.message !== "") return e.message;
  if (e.type === "not_connected") return NOT_CONNECTED_TEXT;
  if (e.type === "incompatible") {
    return `Gateway is incompatible (gateway ${nonEmpty(e.gateway)} · app expects ${nonEmpty(e.expected)})`;
  }
  if (e.type === "timeout" && typeof e.ms === "number" && Number.isFinite(e.ms)) {
    const seconds = Math.round(e.ms / 1000);
    if (e.host_id === "local") return `The local gateway did not answer within ${seconds}s`;
    return `Gateway "${String(e.host_id)}" did not answer within ${seconds}s`;
  }
  return jsonText(e);
}
