import { QueryClient } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeStorage, type FakeStorage } from "../../test/fakeStorage";

let local: FakeStorage;
let persisted: typeof import("./queryCache");

beforeEach(async () => {
  ({ local } = installFakeStorage());
  vi.useFakeTimers();
  vi.setSystemTime(5_000_000);
  vi.resetModules();
  persisted = await import("./queryCache");
});
afterEach(() => {
  vi.useRealTimers();
});

const KEY = "hgw.cache.queries.v1";
const stored = () => JSON.parse(local.data.get(KEY) ?? "null") as Record<string, { k: unknown[]; d: unknown; t: number }>;
const entry = (k: unknown[], d: unknown, t = 1000): [string, unknown] => [JSON.stringify(k), { k, d, t }];

describe("restoring", () => {
  const rows: Array<{ name: string; stored: [string, unknown]; kept: boolean }> = [
    { name: "a well-formed entry", stored: entry(["agents.list", "local"], { agents: [] }), kept: true },
    { name: "a key that is not persisted", stored: entry(["sessions", "local"], {}), kept: false },
    { name: "a key without a host", stored: entry(["agents.list"], {}), kept: false },
    { name: "a host that is not text", stored: entry(["agents.list", 7], {}), kept: false },
    { name: "no data", stored: [JSON.stringify(["agents.list", "local"]), { k: ["agents.list", "local"], t: 1 }], kept: false },
    { name: "a time that is not a number", stored: [JSON.stringify(["agents.list", "local"]), { k: ["agents.list", "local"], d: 1, t: "1" }], kept: false },
    { name: "a name that is not its key", stored: ['["agents.list","other"]', { k: ["agents.list", "local"], d: 1, t: 1 }], kept: false },
    { name: "null data is data", stored: entry(["worktree.choice", "local", "/w"], null), kept: true },
  ];
  it.each(rows)("$name", ({ stored: [name, value], kept }) => {
    local.data.set(KEY, JSON.stringify({ [name]: value }));
    const client = new QueryClient();
    persisted.restorePersistedQueries(client);
    const k = (value as { k: unknown[] }).k;
    const state = client.getQueryState(k);
    expect(state !== undefined).toBe(kept);
    if (kept) expect(state?.dataUpdatedAt).toBe((value as { t: number }).t);
  });

  it("passes a stored answer through its head's decoder, and drops one the decoder refuses", async () => {
    const { decodeAgentList } = await import("../gateway/queries");
    local.data.set(
      KEY,
      JSON.stringify(
        Object.fromEntries([
          entry(["agents.list", "a"], { agents: [null, { id: "claude", display_name: 7 }, { id: "" }] }),
          entry(["agents.list", "b"], "not an answer"),
          entry(["skills.list", "a"], { skills: [null] }),
        ]),
      ),
    );
    const client = new QueryClient();
    persisted.restorePersistedQueries(client, { "agents.list": decodeAgentList });
    expect(client.getQueryData(["agents.list", "a"])).toEqual({ agents: [{ id: "claude" }] });
    expect(client.getQueryState(["agents.list", "b"])).toBeUndefined();
    // Heads without a decoder are restored as stored.
    expect(client.getQueryData(["skills.list", "a"])).toEqual({ skills: [null] });
  });

  it("persisted queries are never evicted from the cache", () => {
    const client = new QueryClient();
    persisted.restorePersistedQueries(client);
    expect(client.getQueryDefaults(["vozozor.usage", "local", "claude"]).gcTime).toBe(Infinity);
    expect(client.getQueryDefaults(["sessions", "local"]).gcTime).toBeUndefined();
  });
});

describe("keeping the store in step", () => {
  async function fetched(client: QueryClient, key: unknown[], data: unknown) {
    await client.fetchQuery({ queryKey: key, queryFn: () => data, staleTime: 0 });
  }

  it("writes 2 s after the first change, and not for an unchanged answer", async () => {
    const client = new QueryClient();
    persisted.restorePersistedQueries(client);
    await fetched(client, ["skills.list", "local"], { skills: ["a"] });
    await fetched(client, ["sessions", "local"], { sessions: [] });
    await vi.advanceTimersByTimeAsync(1999);
    expect(local.writes.get(KEY)).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(Object.keys(stored())).toEqual(['["skills.list","local"]']);
    expect(stored()['["skills.list","local"]']?.t).toBe(5_000_000);

    // Structural sharing keeps an equal answer the same object: nothing new to write.
    await fetched(client, ["skills.list", "local"], { skills: ["a"] });
    await vi.advanceTimersByTimeAsync(5000);
    expect(local.writes.get(KEY)).toBe(1);
  });

  it("an answer over 256 KiB is not kept and removes the older one for its key", async () => {
    const client = new QueryClient();
    persisted.restorePersistedQueries(client);
    await fetched(client, ["vozozor.status", "local"], { small: true });
    await vi.advanceTimersByTimeAsync(2000);
    expect(Object.keys(stored())).toHaveLength(1);
    await fetched(client, ["vozozor.status", "local"], { big: "x".repeat(262_144) });
    await vi.advanceTimersByTimeAsync(2000);
    expect(stored()).toEqual({});
  });

  it("beyond 1.5 MiB in all, the older entries are dropped first", async () => {
    const client = new QueryClient();
    persisted.restorePersistedQueries(client);
    const chunk = "y".repeat(200_000);
    for (let i = 0; i < 9; i++) {
      vi.setSystemTime(5_000_000 + i);
      await fetched(client, ["agents.list", `host${i}`], { chunk });
    }
    await vi.advanceTimersByTimeAsync(2000);
    const hosts = Object.values(stored()).map((e) => e.k[1]);
    expect(hosts.sort()).toEqual(["host2", "host3", "host4", "host5", "host6", "host7", "host8"]);
  });

  it("a pending write is carried out when the page is hidden", async () => {
    const client = new QueryClient();
    persisted.restorePersistedQueries(client);
    await fetched(client, ["workspaces", "local"], []);
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
    expect(Object.keys(stored())).toEqual(['["workspaces","local"]']);
  });

  it("pruning forgets the hosts that are gone and writes at once", async () => {
    local.data.set(KEY, JSON.stringify(Object.fromEntries([entry(["workspaces", "local"], []), entry(["workspaces", "p2p:gone"], [])])));
    persisted.restorePersistedQueries(new QueryClient());
    persisted.prunePersistedQueries(["local"]);
    expect(Object.keys(stored())).toEqual(['["workspaces","local"]']);
  });
});
