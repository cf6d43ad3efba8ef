// Gateway updates per machine: what is being sent or awaited, the last failed update, and whether
// the machine can only be updated by hand. Remote gateways are updated automatically when their
// version record arrives; the controls in the machine settings start the same operations by hand.
//
//   const entry = useGatewayUpdate(hostId);
//   const state = await pushGateway(hostId, expected, false, true);

import { gatewayPushGw } from "../../platform/bridge/commands";
import { isMethodNotFound } from "../../platform/bridge/errors";
import { updateSuggestion, type CompatRecord } from "../../platform/connection/compat";
import type { GatewayUpdateHooks } from "../../platform/connection/useGatewayEvents";
import { displayVersion } from "../../platform/connection/versions";
import { gatewayUpdate, gatewayUpdateStatus } from "../../platform/gateway/request";
import { isObject } from "../../shared/fields";
import { createStore, useStore } from "../../shared/store";

/** The reply of `gateway.update_status`, as far as the page reads it. */
export type UpdateStatus = { state: string; target_version: string | null; message: string | null; log_tail: string[] };

export type GatewayUpdateState = {
  pending?: { version: string; whenIdle: boolean };
  sending?: { version: string; sent: number; total: number };
  failure?: UpdateStatus;
  commandsOnly?: boolean;
  syncNote?: string;
};

type Fields = { [K in keyof GatewayUpdateState]?: GatewayUpdateState[K] | undefined };

type UpdateStoreState = {
  hosts: Record<string, GatewayUpdateState>;
  /** Merges fields into the machine's entry; a field given as undefined is cleared. */
  patch: (hostId: string, fields: Fields) => void;
};

export function createGatewayUpdateStore() {
  return createStore<UpdateStoreState>()((set, get) => ({
    hosts: {},
    patch: (hostId, fields) => {
      const previous = get().hosts[hostId] ?? {};
      const next: Record<string, unknown> = { ...previous };
      let changed = false;
      for (const [key, value] of Object.entries(fields)) {
        if (next[key] === value) continue;
        changed = true;
        if (value === undefined) delete next[key];
        else next[key] = value;
      }
      if (changed) set({ hosts: { ...get().hosts, [hostId]: next as GatewayUpdateState } });
    },
  }));
}

export const gwUpdateStore = createGatewayUpdateStore();

const NO_ENTRY: GatewayUpdateState = {};

export function gatewayUpdateEntry(hostId: string): GatewayUpdateState {
  return gwUpdateStore.getState().hosts[hostId] ?? NO_ENTRY;
}

export function useGatewayUpdate(hostId: string): GatewayUpdateState {
  return useStore(gwUpdateStore, (s) => s.hosts[hostId] ?? NO_ENTRY);
}

const patch = (hostId: string, fields: Fields) => gwUpdateStore.getState().patch(hostId, fields);

const TEXT_MAX = 4000;
const LOG_LINES_MAX = 400;
const LOG_LINE_MAX = 2000;

const text = (value: unknown): string | null => (typeof value === "string" ? value.slice(0, TEXT_MAX) : null);

/** The update status a gateway answered; undefined when it is not one. */
export function decodeUpdateStatus(value: unknown): UpdateStatus | undefined {
  if (!isObject(value) || typeof value.state !== "string") return undefined;
  const tail = Array.isArray(value.log_tail) ? value.log_tail : [];
  return {
    state: value.state.slice(0, 64),
    target_version: text(value.target_version),
    message: text(value.message),
    log_tail: tail
      .slice(-LOG_LINES_MAX)
      .filter((line): line is string => typeof line === "string")
      .map((line) => line.slice(0, LOG_LINE_MAX)),
  };
}

/** The `state` word of an update answer. */
function stateOf(value: unknown): string {
  if (isObject(value) && typeof value.state === "string") return value.state.slice(0, 64);
  throw new Error("The gateway's answer to the update could not be read.");
}

function hasNumericCode(error: unknown): boolean {
  return isObject(error) && typeof error.code === "number";
}

// Automatic updates a gateway refused with an error code, as host + "\n" + version: never tried
// again while the page lives.
const attempted = new Set<string>();

/** For tests: forgets the refused automatic updates and every machine's entry. */
export function resetGatewayUpdates(): void {
  attempted.clear();
  gwUpdateStore.setState({ hosts: {} });
}

/** Sends the app's own gw to the machine. Null when the gateway cannot take it (commands only). */
export async function pushGateway(hostId: string, version: string, whenIdle: boolean, allowDowngrade = false): Promise<string | null> {
  patch(hostId, { sending: { version, sent: 0, total: 0 }, failure: undefined });
  try {
    const state = stateOf(await gatewayPushGw(hostId, whenIdle, allowDowngrade));
    if (state === "started") patch(hostId, { pending: { version, whenIdle } });
    return state;
  } catch (error) {
    if (!isMethodNotFound(error)) throw error;
    patch(hostId, { commandsOnly: true });
    return null;
  } finally {
    patch(hostId, { sending: undefined });
  }
}

export function onPushProgress(hostId: string, progress: { sent: number; total: number; version: string }): void {
  const sending = gatewayUpdateEntry(hostId).sending;
  if (sending === undefined) return;
  const count = (n: number) => (Number.isFinite(n) && n >= 0 ? n : 0);
  patch(hostId, {
    sending: { version: progress.version !== "" ? progress.version : sending.version, sent: count(progress.sent), total: count(progress.total) },
  });
}

/** Asks the machine's gateway to update itself to a release. Null when it lacks the method. */
export async function updateGateway(hostId: string, version: string): Promise<string | null> {
  try {
    const state = stateOf(await gatewayUpdate(hostId, { version, when_idle: false }));
    if (state === "started") patch(hostId, { pending: { version, whenIdle: false }, failure: undefined });
    return state;
  } catch (error) {
    if (!isMethodNotFound(error)) throw error;
    patch(hostId, { commandsOnly: true });
    return null;
  }
}

/** The machine's connection failed: what it said about updating may no longer hold. */
export function resetUpdateHints(hostId: string): void {
  const entry = gatewayUpdateEntry(hostId);
  if (entry.commandsOnly !== undefined || entry.syncNote !== undefined) patch(hostId, { commandsOnly: undefined, syncNote: undefined });
}

export function setSyncNote(hostId: string, note: string | undefined): void {
  patch(hostId, { syncNote: note === "" ? undefined : note });
}

export function clearUpdateFailure(hostId: string): void {
  patch(hostId, { failure: undefined });
}

export type UpdateOutcome = { ok: true; version: string } | { ok: false; message?: string };

/**
 * Runs when a remote machine's version record arrives: settles the last update it was asked for,
 * then starts the update the record suggests, unless that one already failed or was refused.
 */
export async function checkRemoteUpdate(hostId: string, compat: CompatRecord): Promise<UpdateOutcome | undefined> {
  const wasPending = gatewayUpdateEntry(hostId).pending;
  let status: UpdateStatus | undefined;
  try {
    status = decodeUpdateStatus(await gatewayUpdateStatus(hostId));
  } catch (error) {
    if (isMethodNotFound(error)) patch(hostId, { commandsOnly: true, pending: undefined });
    return undefined;
  }
  if (status === undefined || status.state === "running") return undefined;

  let outcome: UpdateOutcome | undefined;
  if (status.state === "failed" && compat.status !== "compatible") {
    patch(hostId, { failure: status, pending: undefined });
    if (wasPending !== undefined) outcome = status.message ? { ok: false, message: status.message } : { ok: false };
  } else {
    patch(hostId, { failure: undefined, pending: undefined });
    if (wasPending !== undefined && status.state === "succeeded") {
      outcome = { ok: true, version: status.target_version ?? wasPending.version };
    }
  }

  const suggestion = updateSuggestion(compat);
  if (suggestion === undefined) return outcome;
  const key = `${hostId}\n${suggestion.version}`;
  if ((status.state === "failed" && status.target_version === suggestion.version) || attempted.has(key)) return outcome;

  if (suggestion.kind === "push") {
    try {
      await pushGateway(hostId, suggestion.version, true);
    } catch (error) {
      if (hasNumericCode(error)) attempted.add(key);
    }
    return outcome;
  }
  try {
    const state = stateOf(await gatewayUpdate(hostId, { version: suggestion.version, when_idle: true }));
    if (state === "started") patch(hostId, { pending: { version: suggestion.version, whenIdle: true } });
  } catch (error) {
    if (isMethodNotFound(error)) patch(hostId, { commandsOnly: true });
    else if (hasNumericCode(error)) attempted.add(key);
  }
  return outcome;
}

/** What the gateway event handling calls; `isManagedMachine` says which machines are updated automatically. */
export function gatewayUpdateHooks(isManagedMachine: (hostId: string) => boolean): GatewayUpdateHooks {
  return { isManagedMachine, checkRemoteUpdate, resetUpdateHints, onPushProgress };
}

const megabytes = (bytes: number) => (bytes / 1_000_000).toFixed(1);

/** The line that says what an update of the machine is doing; undefined when none runs. */
export function updateProgressText(entry: GatewayUpdateState): string | undefined {
  if (entry.sending !== undefined) {
    const { version, sent, total } = entry.sending;
    const what = version.trim() === "" ? "the gateway" : `Gateway ${displayVersion(version)}`;
    return total > 0 ? `Sending ${what} · ${megabytes(sent)} of ${megabytes(total)} MB…` : `Preparing ${what}…`;
  }
  if (entry.pending !== undefined) {
    const label = displayVersion(entry.pending.version);
    return entry.pending.whenIdle ? `Updating to ${label} once its chats are idle…` : `Updating to ${label}…`;
  }
  return undefined;
}
