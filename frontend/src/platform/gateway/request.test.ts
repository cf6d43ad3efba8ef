import { beforeEach, describe, expect, it, vi } from "vitest";
import { PAGE_LOAD_ID } from "../bridge/pageLoad";
import { shell, type Handler } from "../../test/shellDouble";

const unknownParam = (name: string) => ({ type: "rpc", code: -32602, message: `unknown field \`${name}\`` });

/** Answers gw_request per method with the given function of the params. */
function daemon(methods: Record<string, (params: Record<string, unknown>) => unknown>): void {
  const handler: Handler = (args) => {
    const answer = methods[args.method as string];
    if (answer === undefined) throw { type: "rpc", code: -32601, message: "method not found" };
    return answer(args.params as Record<string, unknown>);
  };
  shell().handle("gw_request", handler);
}

const sent = () => shell().callsOf("gw_request");

describe("gwRequest", async () => {
  const gw = await import("./request");

  it("sends the host, method, params and page id, and resolves with the result", async () => {
    daemon({ "agents.list": () => ({ agents: [], default_agent_id: "a" }) });
    await expect(gw.agentsList("local")).resolves.toEqual({ agents: [], default_agent_id: "a" });
    expect(sent()).toEqual([{ hostId: "local", method: "agents.list", params: {}, page: PAGE_LOAD_ID }]);
  });

  it("unwraps result fields and fixes parameters", async () => {
    daemon({
      "session.prompt": () => ({ turn_id: "t1" }),
      "collab.send": () => ({ ok: true }),
      "worktree.list": () => ({}),
      "skills.commit": () => ({ applied: true }),
    });
    await expect(gw.sessionPrompt("local", { session_id: "s", text: "hi" })).resolves.toBe("t1");
    await gw.collabSend("local", { to: "x", report: true, hops: 5 });
    await expect(gw.worktreeList("local", { workspace_path: "/w" })).resolves.toEqual([]);
    await gw.skillsCommit("local", { name: "n", hash: "h", updated_at: 3 });
    expect(sent().map((c) => c.params)).toEqual([
      { session_id: "s", text: "hi" },
      { report: true, to: "x", hops: 0 },
      { workspace_path: "/w" },
      { name: "n", hash: "h", updated_at: 3, source: null },
    ]);
  });

  it("rejects with the native failure unchanged", async () => {
    const failure = { type: "timeout", host_id: "local", ms: 8000 };
    shell().handle("gw_request", () => {
      throw failure;
    });
    await expect(gw.sessionGet("local", { session_id: "s" })).rejects.toEqual(failure);
  });
});

describe("fallbacks for older daemons", () => {
  let gw: typeof import("./request");
  beforeEach(async () => {
    vi.resetModules();
    gw = await import("./request");
  });

  type Row = {
    name: string;
    refuse: string | null;
    call: () => Promise<unknown>;
    params: Array<Record<string, unknown>>;
    outcome: "resolves" | "rejects";
  };

  const models = (host = "local") => gw.vozozorModels(host, { vozozor: "claude", fresh: true });
  const attach = () => gw.sessionAttach("local", { session_id: "s", tail_items: 100 });

  const rows: Row[] = [
    {
      name: "models: a daemon that knows fresh gets it once",
      refuse: null,
      call: models,
      params: [{ vozozor: "claude", fresh: true }],
      outcome: "resolves",
    },
    {
      name: "models: refused fresh is sent again without it",
      refuse: "fresh",
      call: models,
      params: [{ vozozor: "claude", fresh: true }, { vozozor: "claude" }],
      outcome: "resolves",
    },
    {
      name: "models: another refusal reaches the caller",
      refuse: "workspace_path",
      call: () => gw.vozozorModels("local", { vozozor: "claude", workspace_path: "/w", fresh: true }),
      params: [{ vozozor: "claude", workspace_path: "/w", fresh: true }],
      outcome: "rejects",
    },
    {
      name: "attach: refused tail_items is sent again without it",
      refuse: "tail_items",
      call: attach,
      params: [{ session_id: "s", tail_items: 100 }, { session_id: "s" }],
      outcome: "resolves",
    },
    {
      name: "attach: without tail_items there is nothing to fall back on",
      refuse: "tail_items",
      call: () => gw.sessionAttach("local", { session_id: "s" }),
      params: [{ session_id: "s" }],
      outcome: "resolves",
    },
  ];

  it.each(rows)("$name", async ({ refuse, call, params, outcome }) => {
    daemon({
      "vozozor.models": (p) => {
        if (refuse !== null && refuse in p) throw unknownParam(refuse);
        return { models: ["m"] };
      },
      "session.attach": (p) => {
        if (refuse !== null && refuse in p) throw unknownParam(refuse);
        return { subscription_id: "sub1" };
      },
    });
    const result = call();
    if (outcome === "resolves") await expect(result).resolves.toBeDefined();
    else await expect(result).rejects.toEqual(unknownParam(refuse ?? ""));
    expect(sent().map((c) => c.params)).toEqual(params);
  });

  it("remembers a host that refused fresh, and only that host", async () => {
    daemon({
      "vozozor.models": (p) => {
        if ("fresh" in p) throw unknownParam("fresh");
        return { models: [] };
      },
    });
    await models("local");
    await models("local");
    shell().handle("gw_request", () => ({ models: [] }));
    await models("p2p:other");
    expect(sent().map((c) => [c.hostId, "fresh" in (c.params as object)])).toEqual([
      ["local", true],
      ["local", false],
      ["local", false],
      ["p2p:other", true],
    ]);
  });

  it("retries a refused tail_items only once", async () => {
    daemon({
      "session.attach": () => {
        throw unknownParam("tail_items");
      },
    });
    await expect(attach()).rejects.toEqual(unknownParam("tail_items"));
    expect(sent()).toHaveLength(2);
  });
});

describe("newMessageId", async () => {
  const { newMessageId } = await import("./request");
  it("is app- and a UUID, or a time and random text where there is no UUID source", () => {
    expect(newMessageId()).toMatch(/^app-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    const original = crypto.randomUUID;
    Object.defineProperty(crypto, "randomUUID", { value: undefined, configurable: true });
    try {
      expect(newMessageId()).toMatch(/^app-[0-9a-z]+-[0-9a-z]{8}$/);
    } finally {
      Object.defineProperty(crypto, "randomUUID", { value: original, configurable: true });
    }
  });
});
