import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { renderHook } from "@testing-library/react";
import { createElement, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { chunkFiles, createSkillsSync, planSkillsSync, SYNC_EVERY_MS, SYNC_SETTLE_MS, useSkillsSync, type SyncStep } from "./sync";
import { deferred, fakeGateways, gatewayCalls, METHOD_NOT_FOUND } from "../../test/skillGateways";

type Host = { skills?: Array<[string, number, string]>; removed?: Array<[string, number]> };
const list = ({ skills = [], removed = [] }: Host) => ({
  skills: skills.map(([name, updated_at, hash]) => ({ name, updated_at, hash, description: "", source: null, links: [] })),
  removed: removed.map(([name, deleted_at]) => ({ name, deleted_at })),
});

describe("planSkillsSync", () => {
  const cases: Array<{ name: string; hosts: Array<[string, Host]>; steps: SyncStep[] }> = [
    {
      name: "a deletion later than every change reaches every host, also those that never had the skill",
      hosts: [
        ["a", { removed: [["x", 200]] }],
        ["b", { skills: [["x", 100, "h1"]] }],
        ["c", {}],
      ],
      steps: [{ kind: "remove", name: "x", deletedAt: 200, on: ["b", "c"] }],
    },
    {
      name: "a host with an older deletion record receives the newer one",
      hosts: [
        ["a", { removed: [["x", 300]] }],
        ["b", { removed: [["x", 100]] }],
      ],
      steps: [{ kind: "remove", name: "x", deletedAt: 300, on: ["b"] }],
    },
    {
      name: "a deletion at the very time of the newest change still wins",
      hosts: [
        ["a", { removed: [["x", 100]] }],
        ["b", { skills: [["x", 100, "h1"]] }],
      ],
      steps: [{ kind: "remove", name: "x", deletedAt: 100, on: ["b"] }],
    },
    {
      name: "a skill changed after its deletion elsewhere is copied back to the host that deleted it",
      hosts: [
        ["a", { removed: [["x", 100]] }],
        ["b", { skills: [["x", 200, "h1"]] }],
      ],
      steps: [{ kind: "copy", name: "x", from: "b", to: ["a"] }],
    },
    {
      name: "at the same time the greater hash wins",
      hosts: [
        ["a", { skills: [["x", 100, "bbb"]] }],
        ["b", { skills: [["x", 100, "aaa"]] }],
      ],
      steps: [{ kind: "copy", name: "x", from: "a", to: ["b"] }],
    },
    {
      name: "the newest copy goes to hosts that lack the skill or hold an older one, names in order",
      hosts: [
        ["a", { skills: [["y", 5, "h"], ["x", 100, "old"]] }],
        ["b", { skills: [["x", 200, "new"]] }],
        ["c", { skills: [["x", 200, "new"]] }],
      ],
      steps: [
        { kind: "copy", name: "x", from: "b", to: ["a"] },
        { kind: "copy", name: "y", from: "a", to: ["b", "c"] },
      ],
    },
    { name: "the same version everywhere needs nothing", hosts: [["a", { skills: [["x", 1, "h"]] }], ["b", { skills: [["x", 1, "h"]] }]], steps: [] },
    { name: "with one host nothing is planned", hosts: [["a", { skills: [["x", 1, "h"]], removed: [["y", 4]] }]], steps: [] },
  ];
  it.each(cases)("$name", ({ hosts, steps }) => {
    expect(planSkillsSync(hosts.map(([id, h]) => [id, list(h)] as const))).toEqual(steps);
  });
});

describe("chunkFiles", () => {
  const sized = (...lengths: number[]) => lengths.map((n, i) => ({ path: `f${i}`, data: "x".repeat(n) }));
  const cases: Array<{ name: string; lengths: number[]; chunks: number[][] }> = [
    { name: "300000, 300000 and 100000 make two chunks", lengths: [300_000, 300_000, 100_000], chunks: [[0], [1, 2]] },
    { name: "a file over the limit stands alone", lengths: [10, 600_000, 10], chunks: [[0], [1], [2]] },
    { name: "exactly the limit fits one chunk", lengths: [524_000, 288], chunks: [[0, 1]] },
    { name: "no files, no chunks", lengths: [], chunks: [] },
  ];
  it.each(cases)("$name", ({ lengths, chunks }) => {
    const files = sized(...lengths);
    expect(chunkFiles(files)).toEqual(chunks.map((chunk) => chunk.map((i) => files[i])));
  });
});

describe("a sync run", () => {
  it("brings every machine to the newest skills and spreads deletions", async () => {
    const hosts = fakeGateways({
      a: { skills: [{ name: "pdf", hash: "h2", updated_at: 200, files: [{ path: "SKILL.md", data: "new" }] }] },
      b: { skills: [{ name: "pdf", hash: "h1", updated_at: 100 }, { name: "old", hash: "o", updated_at: 10 }] },
      c: { removed: [{ name: "old", deleted_at: 50 }] },
    });
    const { store, run } = createSkillsSync();
    await run(["a", "b", "c"]);
    for (const id of ["a", "b", "c"]) {
      expect(hosts[id]?.skills.map((s) => [s.name, s.hash, s.updated_at])).toEqual([["pdf", "h2", 200]]);
      expect(hosts[id]?.skills[0]?.files).toEqual([{ path: "SKILL.md", data: "new" }]);
    }
    expect(hosts.a?.removed).toEqual([{ name: "old", deleted_at: 50 }]);
    expect(store.getState()).toEqual({ running: false, errors: {}, outdated: [], covered: expect.arrayContaining(["a", "b", "c"]) });
  });

  it("sends a big skill in chunks, in order, before committing it", async () => {
    const files = [300_000, 300_000, 100_000].map((n, i) => ({ path: `f${i}`, data: "x".repeat(n) }));
    fakeGateways({ a: { skills: [{ name: "big", hash: "h", updated_at: 9, source: "https://example.com/big", files }] }, b: {} });
    await createSkillsSync().run(["a", "b"]);
    const toB = gatewayCalls().filter((c) => c.host === "b" && c.method !== "skills.list");
    expect(toB.map((c) => [c.method, (c.params.files as unknown[] | undefined)?.length ?? null])).toEqual([
      ["skills.stage", 1],
      ["skills.stage", 2],
      ["skills.commit", null],
    ]);
    expect(toB[2]?.params).toEqual({ name: "big", hash: "h", updated_at: 9, source: "https://example.com/big" });
  });

  it("keeps failures per machine: too old, unreadable, a failed export, a failed target", async () => {
    const hosts = fakeGateways(
      {
        a: { skills: [{ name: "one", hash: "h", updated_at: 5 }, { name: "two", hash: "h", updated_at: 5, files: [{ path: "SKILL.md", data: "2" }] }] },
        b: {},
        c: {},
        old: {},
        down: {},
      },
      (host, method, params) => {
        if (host === "old" && method === "skills.list") throw METHOD_NOT_FOUND;
        if (host === "down" && method === "skills.list") throw { type: "rpc", code: -32000, message: "disk full" };
        if (host === "a" && method === "skills.export" && params.name === "one") throw { type: "rpc", code: -32000, message: "gone" };
        if (host === "b" && method === "skills.stage") throw { type: "rpc", code: -32000, message: "no space" };
        return undefined;
      },
    );
    const { store, run } = createSkillsSync();
    await run(["a", "b", "c", "old", "down"]);
    expect(store.getState().errors).toEqual({ a: "one: gone", b: "two: no space", down: "disk full" });
    expect(store.getState().outdated).toEqual(["old"]);
    expect(store.getState().covered.sort()).toEqual(["a", "b", "c"]);
    // A failure on one target leaves the others to finish.
    expect(hosts.c?.skills.map((s) => s.name)).toEqual(["two"]);
  });

  it("copies nothing of a skill whose export cannot be read", async () => {
    fakeGateways({ a: { skills: [{ name: "x", hash: "h", updated_at: 1 }] }, b: {} }, (host, method) =>
      host === "a" && method === "skills.export" ? { name: "x", hash: "h", updated_at: 1, files: [{ path: "ok", data: "1" }, { path: "bad", data: 2 }] } : undefined,
    );
    const { store, run } = createSkillsSync();
    await run(["a", "b"]);
    expect(store.getState().errors).toEqual({ a: "x: The gateway's exported skill could not be read." });
    expect(gatewayCalls().filter((c) => c.host === "b").map((c) => c.method)).toEqual(["skills.list"]);
  });

  it("runs one at a time: three calls during a run make exactly one more run, with the last hosts", async () => {
    const held = deferred();
    let first = true;
    fakeGateways({ a: {}, b: {}, c: {}, d: {} }, async (_host, method) => {
      if (method === "skills.list" && first) {
        first = false;
        await held.promise;
      }
      return undefined;
    });
    const { store, run } = createSkillsSync();
    const done: string[] = [];
    const runs = [run(["a"], () => done.push("1")), run(["b"], () => done.push("2")), run(["c"], () => done.push("3")), run(["d"], () => done.push("4"))];
    await vi.waitFor(() => expect(store.getState().running).toBe(true));
    held.resolve(undefined);
    await Promise.all(runs);
    expect(gatewayCalls().filter((c) => c.method === "skills.list").map((c) => c.host)).toEqual(["a", "d"]);
    expect(done).toEqual(["1", "2", "3", "4"]);
    expect(store.getState()).toMatchObject({ running: false, covered: ["d"] });
  });
});

describe("useSkillsSync", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  function mount(initial: string[]) {
    const client = new QueryClient();
    const invalidate = vi.spyOn(client, "invalidateQueries");
    const sync = vi.fn(async (_hosts: readonly string[], onDone?: () => void) => onDone?.());
    const wrapper = ({ children }: { children: ReactNode }) => createElement(QueryClientProvider, { client }, children);
    const hook = renderHook(({ hosts }) => useSkillsSync(hosts, sync), { wrapper, initialProps: { hosts: initial } });
    return { hook, sync, invalidate };
  }

  it("runs 1.5 s after the set of up machines settles, then every five minutes, and marks the lists stale", async () => {
    vi.useFakeTimers();
    const { hook, sync, invalidate } = mount(["b", "a"]);
    await vi.advanceTimersByTimeAsync(SYNC_SETTLE_MS - 1);
    expect(sync).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(sync.mock.calls.map((c) => c[0])).toEqual([["a", "b"]]);
    expect(invalidate).toHaveBeenCalledWith({ queryKey: ["skills.list"] });
    await vi.advanceTimersByTimeAsync(SYNC_EVERY_MS);
    expect(sync).toHaveBeenCalledTimes(2);

    // The same set in another order changes nothing; a new set starts over.
    hook.rerender({ hosts: ["a", "b"] });
    await vi.advanceTimersByTimeAsync(SYNC_SETTLE_MS);
    expect(sync).toHaveBeenCalledTimes(2);
    hook.rerender({ hosts: ["a"] });
    await vi.advanceTimersByTimeAsync(SYNC_SETTLE_MS - 1);
    hook.rerender({ hosts: ["a", "c"] });
    await vi.advanceTimersByTimeAsync(SYNC_SETTLE_MS - 1);
    expect(sync).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(sync.mock.calls.at(-1)?.[0]).toEqual(["a", "c"]);
  });

  it("does nothing without machines", async () => {
    vi.useFakeTimers();
    const { sync } = mount([]);
    await vi.advanceTimersByTimeAsync(SYNC_EVERY_MS * 2);
    expect(sync).not.toHaveBeenCalled();
  });
});
