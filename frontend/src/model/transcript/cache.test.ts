import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";
import { createTranscriptCaches, DB_NAME, estimateSize, RECORD_LIMIT, type TranscriptRecord } from "./cache";
import { emptyTimeline } from "./timeline";

const record = (savedAtMs: number): TranscriptRecord => ({ timeline: emptyTimeline(), meta: null, lastSeq: savedAtMs, savedAtMs });
const small = { entries: [], nextKey: 0 };

/** Caches on a fresh IndexedDB, with a clock the test moves. */
function caches() {
  let now = 1000;
  const factory = new IDBFactory();
  return { factory, cache: createTranscriptCaches(factory, () => (now += 1)) };
}

describe("memory cache", () => {
  it("writing a sixth transcript evicts the least recently read one", () => {
    const { cache } = caches();
    for (const chat of ["a", "b", "c", "d", "e"]) cache.recentTranscripts.write("local", chat, record(1));
    cache.recentTranscripts.read("local", "a");
    cache.recentTranscripts.write("local", "f", record(2));
    const held = ["a", "b", "c", "d", "e", "f"].filter((chat) => cache.recentTranscripts.read("local", chat) !== undefined);
    expect(held).toEqual(["a", "c", "d", "e", "f"]);
  });

  it("a deleted chat is not written back by a screen that still shows it", async () => {
    const { cache } = caches();
    cache.recentTranscripts.write("local", "gone", record(1));
    await cache.forgetTranscript("local", "gone");
    cache.recentTranscripts.write("local", "gone", record(2));
    await cache.saveTranscript("local", "gone", small, null, 3);
    expect(cache.recentTranscripts.read("local", "gone")).toBeUndefined();
    expect(await cache.loadTranscript("local", "gone")).toBeNull();
  });
});

describe("IndexedDB store", () => {
  it("stores and loads a record", async () => {
    const { cache } = caches();
    await cache.saveTranscript("p2p:x", "s1", { entries: [{ kind: "notice", key: "n-0", level: "info", message: "hi" }], nextKey: 1 }, { id: "s1" }, 7);
    const stored = await cache.loadTranscript("p2p:x", "s1");
    expect(stored).toMatchObject({ key: "p2p:x s1", hostId: "p2p:x", sessionId: "s1", lastSeq: 7, meta: { id: "s1" } });
    expect(stored?.bytes).toBe(estimateSize({ timeline: stored?.timeline, meta: { id: "s1" } }, RECORD_LIMIT));
  });

  it("saving 41 small transcripts leaves the 40 newest", async () => {
    const { cache } = caches();
    for (let i = 0; i < 41; i++) await cache.saveTranscript("local", `c${i}`, small, null, i);
    expect(await cache.loadTranscript("local", "c0")).toBeNull();
    expect(await cache.loadTranscript("local", "c1")).not.toBeNull();
    expect(await cache.loadTranscript("local", "c40")).not.toBeNull();
  });

  it("keeps the newest records within the size total, deleting the one that crosses it", async () => {
    const { cache } = caches();
    const big = (n: number) => ({ entries: [{ kind: "notice", key: "n", level: "info", message: "x".repeat(n) }], nextKey: 1 });
    for (let i = 0; i < 6; i++) await cache.saveTranscript("local", `b${i}`, big(1_900_000), null, i);
    const kept = [];
    for (let i = 0; i < 6; i++) if ((await cache.loadTranscript("local", `b${i}`)) !== null) kept.push(i);
    expect(kept).toEqual([1, 2, 3, 4, 5]);
  });

  it("a transcript over the record limit is never stored, and its older copy is removed", async () => {
    const { cache } = caches();
    await cache.saveTranscript("local", "s", small, null, 1);
    await cache.saveTranscript("local", "s", { entries: [{ kind: "notice", key: "n", message: "x".repeat(RECORD_LIMIT) }] }, null, 2);
    expect(await cache.loadTranscript("local", "s")).toBeNull();
  });

  it("a record without a timeline object counts as absent", async () => {
    const { factory, cache } = caches();
    await cache.saveTranscript("local", "ok", small, null, 1);
    await new Promise<void>((done) => {
      const request = factory.open(DB_NAME, 2);
      request.onsuccess = () => {
        const tx = request.result.transaction("transcripts", "readwrite");
        tx.objectStore("transcripts").put({ key: "local bad", savedAtMs: 1, timeline: "text", bytes: 1 });
        tx.oncomplete = () => {
          request.result.close();
          done();
        };
      };
    });
    expect(await cache.loadTranscript("local", "bad")).toBeNull();
    expect(await cache.loadTranscript("local", "ok")).not.toBeNull();
  });

  it("upgrading from an older version drops the old store", async () => {
    const factory = new IDBFactory();
    await new Promise<void>((done) => {
      const request = factory.open(DB_NAME, 1);
      request.onupgradeneeded = () => {
        request.result.createObjectStore("transcripts", { keyPath: "key" }).put({ key: "local old", savedAtMs: 1, timeline: {} });
      };
      request.onsuccess = () => {
        request.result.close();
        done();
      };
    });
    const cache = createTranscriptCaches(factory);
    expect(await cache.loadTranscript("local", "old")).toBeNull();
    await cache.saveTranscript("local", "new", small, null, 1);
    expect(await cache.loadTranscript("local", "new")).not.toBeNull();
  });

  it("without IndexedDB every operation quietly does nothing", async () => {
    const cache = createTranscriptCaches(null);
    await cache.saveTranscript("local", "s", small, null, 1);
    expect(await cache.loadTranscript("local", "s")).toBeNull();
  });
});

describe("estimateSize", () => {
  it.each([
    ["a string counts its characters", "abcd", 4],
    ["numbers and booleans count 8", [1, true, null], 16],
    ["objects count keys and values", { ab: "cd", e: { f: 1 } }, 2 + 2 + 1 + 1 + 8],
  ])("%s", (_name, value, size) => {
    expect(estimateSize(value, 1e9)).toBe(size);
  });

  it("stops soon after passing the limit", () => {
    const huge = Array.from({ length: 100_000 }, () => "x".repeat(100));
    expect(estimateSize(huge, 1000)).toBeLessThan(1200);
  });
});
