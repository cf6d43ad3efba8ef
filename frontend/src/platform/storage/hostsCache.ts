// The last known host list, shown while the native side answers.

import type { HostRecord } from "../bridge/types";
import { isPlainObject, readJson, writeJson } from "./storage";

export const HOSTS_CACHE_KEY = "hgw.cache.hosts.v1";

function isHost(value: unknown): value is HostRecord {
  return (
    isPlainObject(value) &&
    typeof value.id === "string" &&
    typeof value.alias === "string" &&
    typeof value.label === "string" &&
    (value.kind === "local" || value.kind === "p2p")
  );
}

export function readCachedHosts(): HostRecord[] {
  const stored = readJson(HOSTS_CACHE_KEY);
  if (!Array.isArray(stored)) return [];
  return stored.filter(isHost).map(({ id, alias, label, kind }) => ({ id, alias, label, kind }));
}

export function writeCachedHosts(hosts: readonly HostRecord[]): void {
  writeJson(
    HOSTS_CACHE_KEY,
    hosts.map(({ id, alias, label, kind }) => ({ id, alias, label, kind })),
  );
}
