// What the page knows of every machine's connection: up or not, healthy or not, its version
// rating, how often it was unblocked, and when it was last seen connected. One store per page; a
// hook reads one host's slice, so a change re-renders only what shows that host.

import { createStore, useStore } from "../../shared/store";
import { isPlainObject, readJson, writeJson } from "../storage/storage";
import type { CompatRecord } from "./compat";

export type ConnectionRecord = {
  connected: boolean;
  healthy: boolean;
  needsSignIn?: boolean;
  /** Why the last connection attempt failed, as the native client said it; only while not connected. */
  error?: string;
};
// "connecting" until the first attempt ends: a warm start would otherwise call a machine that is
// about to connect offline for the second or so its connection takes.
export type Health = "up" | "unhealthy" | "offline" | "connecting";

export const LAST_SEEN_KEY = "hgw.cache.hostLastSeen.v1";
const LAST_SEEN_REWRITE_MS = 15_000;

export function healthOf(record: ConnectionRecord | undefined): Health {
  if (record === undefined) return "connecting";
  if (!record.connected) return "offline";
  return record.healthy === false ? "unhealthy" : "up";
}

export const HEALTH_WORDS: Record<Health, string> = { up: "connected", unhealthy: "unhealthy", offline: "offline", connecting: "connecting" };

/** Whether a machine of this health can be asked anything now. */
export function isReachable(health: Health): boolean {
  return health === "up" || health === "unhealthy";
}

export function isUp(record: ConnectionRecord | undefined): boolean {
  return healthOf(record) === "up";
}

export function isConnected(record: ConnectionRecord | undefined): boolean {
  return record?.connected === true;
}

export type ConnectionState = {
  conn: Record<string, ConnectionRecord>;
  compat: Record<string, CompatRecord>;
  unblockCount: Record<string, number>;
  lastSeen: Record<string, number>;
};

function readLastSeen(): Record<string, number> {
  const stored = readJson(LAST_SEEN_KEY);
  if (!isPlainObject(stored)) return {};
  const out: Record<string, number> = {};
  for (const [host, at] of Object.entries(stored)) {
    if (typeof at === "number" && Number.isFinite(at)) out[host] = at;
  }
  return out;
}

export function createConnectionStore() {
  return createStore<ConnectionState>()(() => ({ conn: {}, compat: {}, unblockCount: {}, lastSeen: readLastSeen() }));
}

export const connectionStore = createConnectionStore();
type Store = typeof connectionStore;

/** Sets the host's record to `next(previous)`, and keeps its last-seen time. */
export function updateConnection(
  host: string,
  next: (previous: ConnectionRecord | undefined) => ConnectionRecord,
  store: Store = connectionStore,
): void {
  const state = store.getState();
  const previous = state.conn[host];
  const record = next(previous);
  const conn = { ...state.conn, [host]: record };
  if (!isConnected(previous) && !isConnected(record)) {
    store.setState({ conn });
    return;
  }
  const now = Date.now();
  const before = state.lastSeen[host];
  const lastSeen = { ...state.lastSeen, [host]: now };
  store.setState({ conn, lastSeen });
  // Written when the host goes away, and after a pause; a steady stream of events stays in memory.
  if (!record.connected || before === undefined || now - before >= LAST_SEEN_REWRITE_MS) writeJson(LAST_SEEN_KEY, lastSeen);
}

/** Ends "connecting" for a machine no attempt will be heard from: it shows as offline. */
export function settleUnheard(host: string, store: Store = connectionStore): void {
  if (store.getState().conn[host] !== undefined) return;
  store.setState((s) => (s.conn[host] !== undefined ? s : { conn: { ...s.conn, [host]: { connected: false, healthy: true } } }));
}

export function setCompat(host: string, compat: CompatRecord, store: Store = connectionStore): void {
  store.setState((s) => ({ compat: { ...s.compat, [host]: compat } }));
}

/** Removes what the page knows of a machine (not its unblock count) and writes the last-seen map. */
export function forgetConnection(host: string, store: Store = connectionStore): void {
  const state = store.getState();
  const omit = <T,>(map: Record<string, T>) => {
    const copy = { ...map };
    delete copy[host];
    return copy;
  };
  const lastSeen = omit(state.lastSeen);
  store.setState({ conn: omit(state.conn), compat: omit(state.compat), lastSeen });
  writeJson(LAST_SEEN_KEY, lastSeen);
}

export function bumpUnblock(host: string, store: Store = connectionStore): void {
  store.setState((s) => ({ unblockCount: { ...s.unblockCount, [host]: (s.unblockCount[host] ?? 0) + 1 } }));
}

export function useConnection(host: string): ConnectionRecord | undefined {
  return useStore(connectionStore, (s) => (host === "" ? undefined : s.conn[host]));
}

export function useCompat(host: string): CompatRecord | undefined {
  return useStore(connectionStore, (s) => (host === "" ? undefined : s.compat[host]));
}

export function useLastSeen(host: string): number | undefined {
  return useStore(connectionStore, (s) => (host === "" ? undefined : s.lastSeen[host]));
}
