import { QueryClient } from "@tanstack/react-query";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeStorage } from "../../test/fakeStorage";
import { hostile } from "../../test/hostile";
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

const chat = (id: string) => ({ id, workspace_path: "/w", agent_info: { id: "x" }, created_at_ms: 1 });

describe("decodeListAnswer", () => {
  const rows: Array<{ name: string; entries: unknown[]; kept: string[] }> = [
    { name: "a chat without a folder", entries: [chat("a"), { id: "b", agent_info: { id: "x" }, created_at_ms: 1 }, chat("c")], kept: ["a", "c"] },
    { name: "entries that are not chats", entries: [7, chat("a"), "s1", [chat("b")], true, chat("c"), false], kept: ["a", "c"] },
    { name: "a null entry", entries: [chat("a"), null, chat("b")], kept: ["a", "b"] },
    { name: "a null, empty or numeric id", entries: [{ ...chat("a"), id: null }, { ...chat("b"), id: "" }, { ...chat("c"), id: 3 }, chat("d")], kept: ["d"] },
    { name: "a folder that is not text", entries: [{ ...chat("a"), workspace_path: 4 }, { ...chat("b"), workspace_path: null }, chat("c")], kept: ["c"] },
  ];
  it.each(rows)("drops $name and keeps its neighbours", ({ entries, kept }) => {
    const answer = list.decodeListAnswer({ sessions: entries }, false);
    expect(answer.unchanged ? [] : answer.sessions.map((s) => s.id)).toEqual(kept);
  });

  it("leaves out mistyped details rather than carrying them to the rows", () => {
    const answer = list.decodeListAnswer({ sessions: [{ ...chat("a"), title: 5, state: null, last_seq: "9", last_prompt_ms: Infinity }] }, false);
    expect(answer).toEqual({ unchanged: false, sessions: [chat("a")] });
    const kept = list.decodeListAnswer({ sessions: [{ ...chat("a"), title: null, state: "idle", last_seq: 9, last_prompt_ms: 4 }] }, false);
    expect(kept).toEqual({ unchanged: false, sessions: [{ ...chat("a"), title: null, state: "idle", last_seq: 9, last_prompt_ms: 4 }] });
  });

  it("reads any hostile list into chats with a text id and folder, or throws its own error", () => {
    const gen = hostile(41);
    for (let i = 0; i < 400; i += 1) {
      const entries = Array.from({ length: gen.int(6) }, () => (gen.int(3) === 0 ? { ...gen.object(), ...chat(`c${i}`) } : gen.value()));
      const answer = gen.int(8) === 0 ? gen.value() : { sessions: entries, list_version: gen.value(0) };
      let decoded: ReturnType<typeof list.decodeListAnswer>;
      try {
        decoded = list.decodeListAnswer(answer, false);
      } catch (error) {
        expect(error).toBeInstanceOf(list.UnreadableListError);
        continue;
      }
      if (decoded.unchanged) continue;
      for (const session of decoded.sessions) {
        expect(typeof session.id === "string" && session.id !== "").toBe(true);
        expect(typeof session.workspace_path).toBe("string");
        expect(session.title === undefined || session.title === null || typeof session.title === "string").toBe(true);
      }
      if (Array.isArray((answer as { sessions?: unknown }).sessions)) {
        const good = entries.filter((e) => typeof e === "object" && e !== null && (e as { id?: unknown }).id === `c${i}`);
        expect(decoded.sessions.filter((s) => s.id === `c${i}`)).toHaveLength(good.length);
      }
    }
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
    gateway((p) => (p.since_version === 3 ? { unchanged: true, list_version: 3 } : { sessions: [chat("a")], list_version: 3 }));
    expect(await list.fetchSessionList("local", undefined, false)).toEqual({
      unchanged: false,
      sessions: [chat("a")],
      cursor: { version: 3, includeHidden: false },
    });
    expect(await list.fetchSessionList("local", { version: 3, includeHidden: false }, false)).toEqual({ unchanged: true });

    gateway(() => ({ sessions: [] }));
    expect(await list.fetchSessionList("local", undefined, false)).toEqual({ unchanged: false, sessions: [] });
  });

  it("fails like a refusal on an answer that holds no list", async () => {
    for (const answer of [{}, null, [], "sessions", { sessions: null }, { sessions: { a: chat("a") } }]) {
      gateway(() => answer);
      await expect(list.fetchSessionList("local", undefined, false), JSON.stringify(answer)).rejects.toBeInstanceOf(list.UnreadableListError);
    }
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
