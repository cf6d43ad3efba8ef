// The page's one gateway event channel: batches of items from every machine, in the order the
// native side sent them, fanned out to each subscriber of the page, and the decoder for the events
// the native client makes about its connections.
//
//   const stop = subscribeGatewayEvents((item) => {
//     const event = decodeGatewayEvent(item);
//     if (event?.method === "gateway.connected") markUp(event.hostId);
//   });

import { gwEventsRegister } from "../bridge/commands";
import { fanOut } from "../bridge/fanout";
import { Channel, inShell } from "../bridge/ipc";
import { PAGE_LOAD_ID } from "../bridge/pageLoad";
import type { UpdateFailureReport } from "../bridge/types";
import { isObject, type Fields } from "../../shared/fields";

/** One element of a batch. */
export type GatewayEventItem = { host_id: string; method: string; params: unknown };

export type GatewayEventListener = (item: GatewayEventItem) => void;

/** The rating the native client gives a gateway's version. */
export type CompatRecord = {
  status: "compatible" | "outdated" | "incompatible" | "too_old" | string;
  gateway_version?: string | null;
  expected_gw_version?: string | null;
  gateway_platform?: string | null;
  local_platform?: string | null;
};

export type DecodedGatewayEvent =
  | { method: "gateway.connected"; hostId: string }
  | { method: "gateway.connection_error"; hostId: string; needsSignIn: boolean; message: string }
  | { method: "gateway.health"; hostId: string; healthy: boolean }
  | { method: "gateway.compat"; hostId: string; compat: CompatRecord }
  | { method: "gateway.update_failed"; hostId: string; failure: UpdateFailureReport }
  | { method: "gateway.push_progress"; hostId: string; sent: number; total: number; version: string }
  | { method: "gateway.events_dropped"; hostId: string; count: number };

/**
 * The native side heads a batch with this item when it had to drop events while no page listened;
 * its host id is empty when the drop concerned every machine.
 */
export const EVENTS_DROPPED = "gateway.events_dropped";

/** Whether a drop notice concerns `hostId`. */
export const dropConcerns = (event: { hostId: string }, hostId: string): boolean => event.hostId === "" || event.hostId === hostId;

const fieldsOf = (value: unknown): Fields => (isObject(value) ? value : {});
const optionalText = (value: unknown): value is string | null | undefined => value === undefined || value === null || typeof value === "string";

function compatOf(params: Fields): CompatRecord | undefined {
  const { status, gateway_version, expected_gw_version, gateway_platform, local_platform } = params;
  if (typeof status !== "string" || !optionalText(gateway_version) || !optionalText(expected_gw_version)) return undefined;
  const compat: CompatRecord = { status };
  if (gateway_version !== undefined) compat.gateway_version = gateway_version;
  if (expected_gw_version !== undefined) compat.expected_gw_version = expected_gw_version;
  if (optionalText(gateway_platform) && gateway_platform !== undefined) compat.gateway_platform = gateway_platform;
  if (optionalText(local_platform) && local_platform !== undefined) compat.local_platform = local_platform;
  return compat;
}

function failureOf(params: Fields): UpdateFailureReport | undefined {
  const { trigger, command, exit_code, log_path, log_tail, at_ms } = params;
  if (trigger !== "provision" && trigger !== "upgrade") return undefined;
  if (typeof at_ms !== "number" || typeof log_path !== "string" || !Array.isArray(log_tail)) return undefined;
  return {
    trigger,
    command: typeof command === "string" ? command : "",
    exit_code: typeof exit_code === "number" ? exit_code : null,
    log_path,
    log_tail: log_tail.filter((line): line is string => typeof line === "string"),
    at_ms,
  };
}

/** The native client's own events; anything else (or anything malformed) gives nothing. */
export function decodeGatewayEvent(item: GatewayEventItem): DecodedGatewayEvent | undefined {
  const hostId = item.host_id;
  const params = fieldsOf(item.params);
  switch (item.method) {
    case "gateway.connected":
      return { method: item.method, hostId };
    case "gateway.connection_error":
      return {
        method: item.method,
        hostId,
        needsSignIn: params.needs_sign_in === true,
        message: typeof params.message === "string" ? params.message : "",
      };
    case "gateway.health":
      return { method: item.method, hostId, healthy: typeof params.healthy === "boolean" ? params.healthy : true };
    case "gateway.compat": {
      const compat = compatOf(params);
      return compat === undefined ? undefined : { method: item.method, hostId, compat };
    }
    case "gateway.update_failed": {
      const failure = failureOf(params);
      return failure === undefined ? undefined : { method: item.method, hostId, failure };
    }
    case "gateway.push_progress":
      if (typeof params.sent !== "number" || typeof params.total !== "number") return undefined;
      return {
        method: item.method,
        hostId,
        sent: params.sent,
        total: params.total,
        version: typeof params.version === "string" ? params.version : "",
      };
    case "gateway.events_dropped":
      return {
        method: item.method,
        hostId,
        count: typeof params.count === "number" && Number.isSafeInteger(params.count) && params.count > 0 ? params.count : 0,
      };
    default:
      return undefined;
  }
}

// Registration backoff: a failed registration is tried again while anyone listens, from half a
// second up to half a minute; a new subscriber tries at once.
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 30_000;

const listeners = new Set<GatewayEventListener>();
let registration: "none" | "pending" | "registered" = "none";
let retryTimer: ReturnType<typeof setTimeout> | null = null;
let retryDelay = RETRY_FIRST_MS;

function isItem(value: unknown): value is GatewayEventItem {
  return isObject(value) && typeof value.host_id === "string" && typeof value.method === "string";
}

function deliverBatch(message: unknown): void {
  let batch = message;
  if (typeof batch === "string") {
    try {
      batch = JSON.parse(batch);
    } catch {
      return;
    }
  }
  if (!Array.isArray(batch)) return;
  for (const item of batch) {
    if (isItem(item)) deliverItem(item);
  }
}

/** Each listener gets the item over a snapshot; one removed meanwhile is skipped, one that throws is stepped past. */
function deliverItem(item: GatewayEventItem): void {
  fanOut([...listeners], item, (listener) => listeners.has(listener));
}

function scheduleRetry(): void {
  if (retryTimer !== null || listeners.size === 0) return;
  const delay = retryDelay;
  retryDelay = Math.min(retryDelay * 2, RETRY_MAX_MS);
  retryTimer = setTimeout(() => {
    retryTimer = null;
    if (listeners.size > 0) register();
  }, delay);
}

function register(): void {
  if (registration !== "none" || !inShell) return;
  if (retryTimer !== null) {
    clearTimeout(retryTimer);
    retryTimer = null;
  }
  registration = "pending";
  let channel: Channel<unknown>;
  try {
    channel = new Channel<unknown>(deliverBatch);
  } catch {
    registration = "none";
    scheduleRetry();
    return;
  }
  gwEventsRegister(channel, PAGE_LOAD_ID).then(
    () => {
      registration = "registered";
      retryDelay = RETRY_FIRST_MS;
    },
    () => {
      channel.close();
      registration = "none";
      scheduleRetry();
    },
  );
}

/**
 * Adds a listener for every gateway event item of the page; returns its removal. The first
 * subscriber registers the page's channel; removing the last one keeps it registered.
 */
export function subscribeGatewayEvents(listener: GatewayEventListener): () => void {
  // Each subscription is its own entry, even for the same function given twice.
  const entry: GatewayEventListener = (item) => listener(item);
  listeners.add(entry);
  register();
  return () => {
    listeners.delete(entry);
  };
}
