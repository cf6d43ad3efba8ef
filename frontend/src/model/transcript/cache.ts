// The page's two copies of recently shown transcripts: a small in-memory cache that makes switching
// between recent chats instant, and a bounded store in IndexedDB that survives a restart. Every
// failure of IndexedDB means "no cached copy": loads give null, saves are skipped.
//
//   const hot = recentTranscripts.read(hostId, sessionId);
//   const stored = hot ?? (await loadTranscript(hostId, sessionId));
//   await saveTranscript(hostId, sessionId, toCachedTimeline(timeline), meta, seq);

import { pairKey } from "../../platform/gateway/keys";
import type { Timeline } from "./types";

/** A transcript as the memory cache holds it. */
export type TranscriptRecord = { timeline: Timeline; meta: unknown; lastSeq: number | null; savedAtMs: number };

/** A transcript as IndexedDB holds it; `timeline` is the cached form. */
export type StoredTranscript = {
  key: string;
  hostId: string;
  sessionId: string;
  savedAtMs: number;
  meta: unknown;
  lastSeq: number | null;
  timeline: Record<string, unknown>;
  bytes: number;
};

const HOT_LIMIT = 5;
export const DB_NAME = "hgw-cache";
const DB_VERSION = 2;
const STORE = "transcripts";
const BY_TIME = "savedAtMs";
const BY_TIME_AND_SIZE = "savedAtMs+bytes";
export const RECORD_LIMIT = 2_000_000;
export const STORE_RECORDS = 40;
export const STORE_UNITS = 10_000_000;

/**
 * A size estimate that stops as soon as it passes `limit`: string lengths, 8 per number or
 * boolean, key lengths, summed over the whole value.
 */
export function estimateSize(value: unknown, limit: number): number {
  let total = 0;
  const stack: unknown[] = [value];
  while (stack.length > 0 && total <= limit) {
    const v = stack.pop();
    if (typeof v === "string") total += v.length;
    else if (typeof v === "number" || typeof v === "boolean") total += 8;
    else if (Array.isArray(v)) for (let i = v.length - 1; i >= 0; i--) stack.push(v[i]);
    else if (typeof v === "object" && v !== null) {
      for (const [key, inner] of Object.entries(v)) {
        total += key.length;
        stack.push(inner);
      }
    }
  }
  return total;
}

function requestDone<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function transactionDone(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}

function isStored(value: unknown): value is StoredTranscript {
  if (typeof value !== "object" || value === null) return false;
  const r = value as Record<string, unknown>;
  return typeof r.key === "string" && typeof r.savedAtMs === "number" && typeof r.timeline === "object" && r.timeline !== null && !Array.isArray(r.timeline);
}

export type TranscriptCaches = ReturnType<typeof createTranscriptCaches>;

/** The caches of one page; `factory` is the browser's IndexedDB, or null where there is none. */
export function createTranscriptCaches(factory: IDBFactory | null, now: () => number = Date.now) {
  const hot = new Map<string, TranscriptRecord>();
  const forgotten = new Set<string>();
  let opening: Promise<IDBDatabase | null> | null = null;

  function open(): Promise<IDBDatabase | null> {
    if (opening !== null) return opening;
    opening = new Promise<IDBDatabase | null>((resolve) => {
      if (factory === null) return resolve(null);
      let request: IDBOpenDBRequest;
      try {
        request = factory.open(DB_NAME, DB_VERSION);
      } catch {
        return resolve(null);
      }
      request.onupgradeneeded = () => {
        const db = request.result;
        // A store of an older version is dropped with everything in it.
        if (db.objectStoreNames.contains(STORE)) db.deleteObjectStore(STORE);
        const store = db.createObjectStore(STORE, { keyPath: "key" });
        store.createIndex(BY_TIME, "savedAtMs");
        store.createIndex(BY_TIME_AND_SIZE, ["savedAtMs", "bytes"]);
      };
      request.onblocked = () => resolve(null);
      request.onerror = () => resolve(null);
      request.onsuccess = () => {
        const db = request.result;
        // Another page wants a newer version: step aside, and open again on next use.
        db.onversionchange = () => {
          db.close();
          opening = null;
        };
        resolve(db);
      };
    });
    return opening;
  }

  async function withStore<T>(mode: IDBTransactionMode, body: (store: IDBObjectStore) => Promise<T> | T): Promise<T | null> {
    try {
      const db = await open();
      if (db === null) return null;
      const tx = db.transaction(STORE, mode);
      const done = transactionDone(tx);
      const result = await body(tx.objectStore(STORE));
      await done;
      return result;
    } catch {
      return null;
    }
  }

  /** Deletes the newest-first records beyond the count and size limits, in the given transaction. */
  function trim(store: IDBObjectStore): Promise<void> {
    return new Promise((resolve, reject) => {
      const cursorRequest = store.index(BY_TIME_AND_SIZE).openCursor(null, "prev");
      let count = 0;
      let units = 0;
      let over = false;
      cursorRequest.onerror = () => reject(cursorRequest.error);
      cursorRequest.onsuccess = () => {
        const cursor = cursorRequest.result;
        if (cursor === null) return resolve();
        if (!over) {
          count += 1;
          const bytes = (cursor.value as StoredTranscript).bytes;
          units += typeof bytes === "number" && Number.isFinite(bytes) ? bytes : 0;
          over = count > STORE_RECORDS || units > STORE_UNITS;
        }
        if (over) cursor.delete();
        cursor.continue();
      };
    });
  }

  return {
    recentTranscripts: {
      read(hostId: string, sessionId: string): TranscriptRecord | undefined {
        const key = pairKey(hostId, sessionId);
        const record = hot.get(key);
        if (record !== undefined) {
          hot.delete(key);
          hot.set(key, record);
        }
        return record;
      },
      write(hostId: string, sessionId: string, record: TranscriptRecord): void {
        const key = pairKey(hostId, sessionId);
        // A chat deleted in this page is never written back by a screen that still shows it.
        if (forgotten.has(key)) return;
        hot.delete(key);
        hot.set(key, record);
        while (hot.size > HOT_LIMIT) hot.delete(hot.keys().next().value as string);
      },
      delete(hostId: string, sessionId: string): void {
        hot.delete(pairKey(hostId, sessionId));
      },
    },

    async loadTranscript(hostId: string, sessionId: string): Promise<StoredTranscript | null> {
      const key = pairKey(hostId, sessionId);
      const value = await withStore("readonly", (store) => requestDone(store.get(key)));
      return isStored(value) ? value : null;
    },

    async saveTranscript(hostId: string, sessionId: string, timeline: object, meta: unknown, lastSeq: number | null): Promise<void> {
      const key = pairKey(hostId, sessionId);
      if (forgotten.has(key)) return;
      const bytes = estimateSize({ timeline, meta }, RECORD_LIMIT);
      await withStore("readwrite", async (store) => {
        // Forgotten while the store was opening: the chat was deleted, nothing may come back.
        if (forgotten.has(key)) return;
        if (bytes > RECORD_LIMIT) {
          // Too big to keep: an older, smaller copy would only mislead.
          store.delete(key);
          return;
        }
        const record: StoredTranscript = {
          key,
          hostId,
          sessionId,
          savedAtMs: now(),
          meta,
          lastSeq,
          timeline: timeline as Record<string, unknown>,
          bytes,
        };
        store.put(record);
        await trim(store);
      });
    },

    async forgetTranscript(hostId: string, sessionId: string): Promise<void> {
      const key = pairKey(hostId, sessionId);
      hot.delete(key);
      forgotten.add(key);
      await withStore("readwrite", (store) => {
        store.delete(key);
      });
    },

    isForgotten(hostId: string, sessionId: string): boolean {
      return forgotten.has(pairKey(hostId, sessionId));
    },
  };
}

function browserIndexedDb(): IDBFactory | null {
  try {
    return typeof indexedDB === "undefined" ? null : indexedDB;
  } catch {
    return null;
  }
}

const pageCaches = createTranscriptCaches(browserIndexedDb());

export const recentTranscripts = pageCaches.recentTranscripts;
export const loadTranscript = pageCaches.loadTranscript;
export const saveTranscript = pageCaches.saveTranscript;
export const forgetTranscript = pageCaches.forgetTranscript;
export const isTranscriptForgotten = pageCaches.isForgotten;
