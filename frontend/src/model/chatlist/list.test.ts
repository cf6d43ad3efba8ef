import { QueryClient } from "@tanstack/react-query";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeStorage } from "../../test/fakeStorage";
import { shell } from "../../test/shellDouble";

let list: typeof import("./list");

beforeEach(async () => {
  installFakeStorage();
  vi.resetModules();
  list = await import("./list");
});

describe("sessionsRefetchInterval", () => {
  it.each([
    [0, 1000],
    [1, 12_000],
    [2, 24_000],
    [3, 48_000],
    [4, 60_000],
    [9, 60_000],
  ])("after %i failures in a row it waits %i ms", (failures, ms) => {
    expect(list.sessionsRefetchInterval(failures)).toBe(ms);
  });
});

describe("sessionListParams", () => {
  const rows = [
    { name: "no cursor yet", cursor: undefined, hidden: false, params: { include_hidden: false } },
    { name: "no cursor, hidden chats wanted", cursor: undefined, hidden: true, params: { include_hidden: true } },
    {
      name: "a cursor of the same flag long-polls",
      cursor: { version: 7, includeHidden: false },
      hidden: false,
      params: { since_version: 7, wait_ms: 20_000, include_hidden: false },
    },
    // The Archived screen opened or closed: the list is asked afresh without the cursor.
    { name: "a cursor of the other flag is not used", cursor: { version: 7, includeHidden: false }, hidden: true, params: { include_hidden: true } },
  ];
  it.each(rows)("$name", ({ cursor, hidden, params }) => {
    expect(list.sessionListParams("local", cursor, hidden)).toEqual(params);
  });
});

type Sent = { hostId: string; method: string; params: Record<string, unknown> };

function gateway(answer: (params: Record<string, unknown>) => unknown): Sent[] {
  const sent: Sent[] = [];
  shell().handle("gw_request", (args) => {
    const request = args as unknown as Sent;
    sent.push(request);
    return answer(request.params);
  });
  return sent;
}

describe("fetchSessionList", () => {
  it("keeps a cursor only for a numbered list, and reports an unchanged one", async () => {
    gateway((p) => (p.since_version === 3 ? { unchanged: true, list_version: 3 } : { sessions: [{ id: "a" }], list_version: 3 }));
    expect(await list.fetchSessionList("local", undefined, false)).toEqual({
      unchanged: false,
      sessions: [{ id: "a" }],
      cursor: { version: 3, includeHidden: false },
    });
    expect(await list.fetchSessionList("local", { version: 3, includeHidden: false }, false)).toEqual({ unchanged: true });

    gateway(() => ({}));
    expect(await list.fetchSessionList("local", undefined, false)).toEqual({ unchanged: false, sessions: [] });
  });

  it("asks a gateway that refuses the long-poll parameters with none at all, from then on", async () => {
    const sent = gateway((p) => {
      if (Object.keys(p).length > 0) throw { type: "rpc", code: -32602, message: "unknown parameter `include_hidden`" };
      return { sessions: [] };
    });
    await list.fetchSessionList("p2p:old", undefined, false);
    await list.fetchSessionList("p2p:old", { version: 1, includeHidden: false }, true);
    expect(sent.map((s) => s.params)).toEqual([{ include_hidden: false }, {}, {}]);
    // Other machines are not affected.
    expect(list.sessionListParams("local", undefined, false)).toEqual({ include_hidden: false });
  });

  it("passes any other failure on", async () => {
    gateway(() => {
      throw { type: "timeout", host_id: "local", ms: 28_000 };
    });
    await expect(list.fetchSessionList("local", undefined, false)).rejects.toEqual({ type: "timeout", host_id: "local", ms: 28_000 });
  });
});

describe("the per-machine query", () => {
  it("backs off after failures in a row and returns to 1 s after a success", async () => {
    let fail = true;
    shell().handle("gw_request", (args) => {
      const { method } = args as unknown as Sent;
      if (method === "agents.list") return { agents: [] };
      if (fail) throw { type: "transport", message: "early eof" };
      return { sessions: [], list_version: 1 };
    });
    const client = new QueryClient();
    const options = list.sessionsQuery(client, "local", true);
    const interval = options.refetchInterval as () => number;
    for (const expected of [12_000, 24_000, 48_000]) {
      await expect(client.fetchQuery(options)).rejects.toBeDefined();
      expect(interval()).toBe(expected);
    }
    fail = false;
    await client.fetchQuery({ ...options, staleTime: 0 });
    expect(interval()).toBe(1000);
  });

  it("starts from the cached list, dated when it was fetched", async () => {
    const { local } = installFakeStorage();
    local.data.set(
      "hgw.cache.sessions.v2",
      JSON.stringify({ local: { fetchedAtMs: 1234, icons: {}, sessions: [{ id: "a", workspace_path: "/w", agent_info: { id: "x" }, created_at_ms: 1 }] } }),
    );
    vi.resetModules();
    list = await import("./list");
    const options = list.sessionsQuery(new QueryClient(), "local", true);
    expect(options.initialDataUpdatedAt).toBe(1234);
    expect((options.initialData as { sessions: Array<{ id: string }> }).sessions.map((s) => s.id)).toEqual(["a"]);
  });
});
