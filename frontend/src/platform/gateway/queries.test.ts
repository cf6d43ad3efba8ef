import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import { shell } from "../../test/shellDouble";
import { agentIcons } from "./icons";
import {
  agentsListQuery,
  checkoutDiffsQuery,
  collabIdentityQuery,
  fsListQuery,
  vozozorStatusQuery,
  vozozorUsageQuery,
} from "./queries";

const client = () => new QueryClient({ defaultOptions: { queries: { retry: false, networkMode: "always" } } });

function daemon(answer: (method: string, params: Record<string, unknown>) => unknown) {
  shell().handle("gw_request", (args) => answer(args.method as string, args.params as Record<string, unknown>));
}
const sent = () => shell().callsOf("gw_request").map((c) => [c.method, c.params]);

afterEach(() => {
  vi.useRealTimers();
});

describe("retries", () => {
  const rows = [
    { name: "a time-out is retried twice", failure: { type: "timeout", host_id: "local", ms: 8000 }, attempts: 3 },
    { name: "a refused method is not retried", failure: { type: "rpc", code: -32000, message: "busy" }, attempts: 1 },
    { name: "a lost connection is not retried", failure: { type: "not_connected", host_id: "local" }, attempts: 1 },
  ];
  it.each(rows)("$name", async ({ failure, attempts }) => {
    vi.useFakeTimers();
    daemon(() => {
      throw failure;
    });
    const fetching = client().fetchQuery(vozozorStatusQuery("local"));
    const outcome = fetching.catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await outcome).toEqual(failure);
    expect(sent()).toHaveLength(attempts);
  });
});

describe("the usage query", () => {
  const rows = [
    { name: "keeps the last usage when the account did not answer", next: { detail: "timed out" }, shown: { usage: { pct: 5 }, detail: "timed out" } },
    { name: "says so when the answer has no detail", next: {}, shown: { usage: { pct: 5 }, detail: "The account didn't answer." } },
    { name: "takes new usage when there is some", next: { usage: { pct: 9 } }, shown: { usage: { pct: 9 } } },
  ];
  it.each(rows)("$name", async ({ next, shown }) => {
    const cache = client();
    const query = vozozorUsageQuery("local", "claude");
    cache.setQueryData(query.queryKey, { usage: { pct: 5 } });
    daemon(() => next);
    await expect(cache.fetchQuery({ ...query, staleTime: 0 })).resolves.toEqual(shown);
  });
});

describe("the agents query", () => {
  const good = [
    { id: "claude", display_name: "Claude", icon_light: "L" },
    { id: "codex", display_name: "Codex", extra: { kept: true } },
  ];
  const bad = [
    { name: "null", entry: null },
    { name: "a number", entry: 7 },
    { name: "a text", entry: "claude" },
    { name: "a list", entry: [{ id: "x" }] },
    { name: "an id that is not text", entry: { id: 3, display_name: "Three" } },
    { name: "an empty id", entry: { id: "", display_name: "Nobody" } },
    { name: "no id", entry: { display_name: "Nameless" } },
  ];
  it.each(bad)("drops an entry that is $name and keeps its neighbours", async ({ name, entry }) => {
    const host = `agents-${name}`;
    daemon(() => ({ agents: [good[0], entry, good[1]], default_agent_id: "codex" }));
    await expect(client().fetchQuery(agentsListQuery(host))).resolves.toEqual({ agents: good, default_agent_id: "codex" });
    expect(agentIcons(host, "claude")).toEqual({ icon_light: "L", icon_dark: null });
  });

  it("leaves out a field of the wrong type, not the agent", async () => {
    daemon(() => ({ agents: [{ id: "claude", display_name: 5, notes: null, icon_dark: { svg: 1 }, subscription_url: "https://x" }] }));
    const list = await client().fetchQuery(agentsListQuery("agents-fields"));
    expect(list.agents).toEqual([{ id: "claude", display_name: undefined, notes: null, icon_dark: undefined, subscription_url: "https://x" }]);
  });

  it.each([
    { name: "no list", answer: {}, agents: [] },
    { name: "a null list", answer: { agents: null }, agents: [] },
  ])("reads $name as no agents", async ({ answer, agents }) => {
    daemon(() => answer);
    await expect(client().fetchQuery(agentsListQuery("agents-empty"))).resolves.toEqual({ ...answer, agents });
  });

  it.each([
    { name: "null", answer: null },
    { name: "a list", answer: [{ id: "claude" }] },
    { name: "a text", answer: "agents" },
    { name: "agents that are not a list", answer: { agents: { id: "claude" } } },
    { name: "too many agents", answer: { agents: Array.from({ length: 501 }, (_, i) => ({ id: `a${i}` })) } },
  ])("refuses an answer that is $name as unreadable", async ({ answer }) => {
    daemon(() => answer);
    await expect(client().fetchQuery(agentsListQuery("agents-unreadable"))).rejects.toThrow("The gateway sent an unreadable agent list.");
  });
});

describe("the collaboration identity query", () => {
  it("finds this machine's own entry past entries that are not agents", async () => {
    daemon(() => ({ agents: [null, 4, { machine: "m-other" }, { local: true, machine: "m-own", machine_name: "Desk" }] }));
    await expect(client().fetchQuery(collabIdentityQuery("local"))).resolves.toEqual({ machine: "m-own", machine_name: "Desk" });
  });
});

describe("the checkout diffs query", () => {
  it("diffs each checkout, reports failed diffs, and hides clean checkouts on their own base branch", async () => {
    const checkouts = [
      { checkout: "/w/feature", branch: "feature", base_ref: "main" },
      { checkout: "/w/main-clean", branch: "main", base_ref: "origin/main" },
      { checkout: "/w/main-dirty", branch: "main", base_ref: "main" },
      { checkout: "/w/broken", branch: "x", base_ref: "main" },
      { checkout: "/w/detached", branch: null, base_ref: "main" },
    ];
    daemon((method, params) => {
      if (method === "session.checkouts") return { checkouts };
      if (params.worktree_path === "/w/broken") throw "bad object main";
      return { files: params.worktree_path === "/w/main-clean" || params.worktree_path === "/w/detached" ? [] : [{ path: "a" }] };
    });
    const diffs = await client().fetchQuery(checkoutDiffsQuery("local", "s1"));
    expect(diffs.map((d) => [d.checkout.checkout, d.files?.length ?? null, d.error])).toEqual([
      ["/w/feature", 1, null],
      ["/w/main-dirty", 1, null],
      ["/w/broken", null, "bad object main"],
      ["/w/detached", 0, null],
    ]);
  });

  it("drops checkouts it cannot read, diffing only the readable ones", async () => {
    const checkouts = [null, { checkout: "/w/a", branch: "a", base_ref: "main" }, 5, { branch: "b" }, { checkout: "/w/c", branch: 3 }, { checkout: "/w/d" }];
    daemon((method) => (method === "session.checkouts" ? { checkouts } : { files: [{ path: "f" }] }));
    const diffs = await client().fetchQuery(checkoutDiffsQuery("local", "s1"));
    expect(diffs.map((d) => d.checkout.checkout)).toEqual(["/w/a", "/w/d"]);
    expect(sent().filter(([method]) => method === "worktree.diff")).toHaveLength(2);
  });

  it("diffs no more checkouts than the section shows", async () => {
    const checkouts = Array.from({ length: 150 }, (_, i) => ({ checkout: `/w/${i}` }));
    daemon((method) => (method === "session.checkouts" ? { checkouts } : { files: [{ path: "f" }] }));
    await expect(client().fetchQuery(checkoutDiffsQuery("local", "s1"))).resolves.toHaveLength(100);
    expect(sent().filter(([method]) => method === "worktree.diff")).toHaveLength(100);
  });

  it.each([
    { name: "no list", answer: {}, error: null },
    { name: "a list that is not one", answer: { checkouts: { checkout: "/w/a" } }, error: "The gateway sent an unreadable checkout list." },
  ])("reads $name", async ({ answer, error }) => {
    daemon(() => answer);
    const fetching = client().fetchQuery(checkoutDiffsQuery("local", "s1"));
    if (error === null) await expect(fetching).resolves.toEqual([]);
    else await expect(fetching).rejects.toThrow(error);
  });
});

describe("the folder listing query", () => {
  it.each([
    { path: "  ", key: ["fs.list", "local", null], params: {} },
    { path: null, key: ["fs.list", "local", null], params: {} },
    { path: "/src", key: ["fs.list", "local", "/src"], params: { path: "/src" } },
  ])("path $path", async ({ path, key, params }) => {
    daemon(() => ({ entries: [] }));
    const query = fsListQuery("local", path);
    expect(query.queryKey).toEqual(key);
    await client().fetchQuery(query);
    expect(sent()).toEqual([["fs.list", params]]);
  });
});

