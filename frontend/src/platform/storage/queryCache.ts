// The last answers of selected gateway queries, kept across restarts so that agent lists, usage
// and folders show at once while the machines answer; the normal staleness rules then decide what
// is fetched again. Entries are capped (256 KiB each, 1.5 MiB in all, newest kept first).

import type { QueryClient } from "@tanstack/react-query";
import { isPlainObject, onPageLeave, readJson, writeJson } from "./storage";

export const QUERY_CACHE_KEY = "hgw.cache.queries.v1";

export const PERSISTED_HEADS: ReadonlySet<string> = new Set([
  "vozozor.status",
  "agents.list",
  "vozozor.models",
  "vozozor.usage",
  "vozozor.accounts_list",
  "usage.settings",
  "usage.summary",
  "skills.list",
  "collab.agents",
  "collab.settings",
  "collab.links",
  "workspaces",
  "worktree.list",
  "worktree.choice",
  "issue.status",
]);

export const ENTRY_MAX_CHARS = 262_144;
export const TOTAL_MAX_CHARS = 1_572_864;
const WRITE_DELAY_MS = 2000;

type Entry = { k: unknown[]; d: unknown; t: number };

const entries = new Map<string, Entry>();
let timer: ReturnType<typeof setTimeout> | null = null;

export function isPersistedKey(key: readonly unknown[]): boolean {
  return typeof key[0] === "string" && PERSISTED_HEADS.has(key[0]) && typeof key[1] === "string";
}

function isEntry(name: string, value: unknown): value is Entry {
  if (!isPlainObject(value) || !Array.isArray(value.k) || !isPersistedKey(value.k)) return false;
  if (!("d" in value) || value.d === undefined) return false;
  if (typeof value.t !== "number" || !Number.isFinite(value.t)) return false;
  return name === JSON.stringify(value.k);
}

function jsonLength(value: unknown): number | null {
  try {
    const text = JSON.stringify(value);
    return typeof text === "string" ? text.length : null;
  } catch {
    return null;
  }
}

function writeNow(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  const newestFirst = [...entries.entries()].sort(([, a], [, b]) => b.t - a.t);
  let total = 0;
  const kept: Record<string, Entry> = {};
  for (const [name, entry] of newestFirst) {
    const length = jsonLength(entry) ?? 0;
    if (total + length > TOTAL_MAX_CHARS) {
      entries.delete(name);
      continue;
    }
    total += length;
    kept[name] = entry;
  }
  writeJson(QUERY_CACHE_KEY, kept);
}

function scheduleWrite(): void {
  if (timer === null) timer = setTimeout(writeNow, WRITE_DELAY_MS);
}

/** Reads a stored answer of one query head as its query would; throws on one it would not take. */
export type StoredAnswerDecoder = (stored: unknown) => unknown;

/**
 * Puts the stored answers into the cache, dated when they were fetched, and from then on keeps the
 * store in step with every successful fetch of a persisted key. Call once, with the page's cache.
 * A head with a decoder gets only what the decoder gives: the store is outside input too (an
 * older build wrote it, or someone edited it), and its screens rely on the decoded shape.
 */
export function restorePersistedQueries(
  client: QueryClient,
  decoders: Readonly<Record<string, StoredAnswerDecoder>> = {},
): () => void {
  for (const head of PERSISTED_HEADS) client.setQueryDefaults([head], { gcTime: Infinity });

  const stored = readJson(QUERY_CACHE_KEY);
  if (isPlainObject(stored)) {
    for (const [name, value] of Object.entries(stored)) {
      if (!isEntry(name, value)) continue;
      const decode = decoders[String(value.k[0])];
      let data = value.d;
      if (decode !== undefined) {
        try {
          data = decode(value.d);
        } catch {
          continue;
        }
      }
      entries.set(name, { k: value.k, d: data, t: value.t });
      client.setQueryData(value.k, data, { updatedAt: value.t });
    }
  }

  const stopWatching = client.getQueryCache().subscribe((event) => {
    if (event.type !== "updated" || event.action.type !== "success" || event.action.manual) return;
    const key = event.query.queryKey;
    if (!isPersistedKey(key)) return;
    const data = event.query.state.data;
    if (data === undefined) return;
    const length = jsonLength(data);
    if (length === null) return;
    const name = JSON.stringify(key);
    const previous = entries.get(name);
    if (length > ENTRY_MAX_CHARS) {
      if (previous !== undefined) {
        entries.delete(name);
        scheduleWrite();
      }
      return;
    }
    entries.set(name, { k: [...key], d: data, t: event.query.state.dataUpdatedAt });
    // An unchanged answer keeps its identity in the cache: nothing new to store.
    if (previous?.d !== data) scheduleWrite();
  });
  const stopLeave = onPageLeave(() => {
    if (timer !== null) writeNow();
  });
  return () => {
    stopWatching();
    stopLeave();
  };
}

/** Forgets the entries of hosts not in `hostIds`; writes at once when any was forgotten. */
export function prunePersistedQueries(hostIds: readonly string[]): void {
  const keep = new Set(hostIds);
  let removed = false;
  for (const [name, entry] of [...entries]) {
    if (keep.has(entry.k[1] as string)) continue;
    entries.delete(name);
    removed = true;
  }
  if (removed) writeNow();
}
