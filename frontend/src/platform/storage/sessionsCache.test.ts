import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionRecord } from "../gateway/types";
import { installFakeStorage, type FakeStorage } from "../../test/fakeStorage";

let local: FakeStorage;
let cache: typeof import("./sessionsCache");
let icons: typeof import("../gateway/icons");

beforeEach(async () => {
  ({ local } = installFakeStorage());
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  vi.resetModules();
  cache = await import("./sessionsCache");
  icons = await import("../gateway/icons");
});
afterEach(() => {
  vi.useRealTimers();
});

const session = (id: string, fields: Partial<SessionRecord> = {}): SessionRecord => ({
  id,
  workspace_path: "/w",
  agent_info: { id: "claude", display_name: "Claude" },
  created_at_ms: 1,
  ...fields,
});
const stored = () => JSON.parse(local.data.get("hgw.cache.sessions.v2") ?? "null");
const writes = () => local.writes.get("hgw.cache.sessions.v2") ?? 0;

describe("reading the sessions cache", () => {
  it("repairs entries, drops what cannot be a session, brings icons back and removes the legacy key", () => {
    local.data.set("hgw.cache.sessions.v1", "[]");
    local.data.set(
      "hgw.cache.sessions.v2",
      JSON.stringify({
        local: {
          fetchedAtMs: "yesterday",
          icons: { claude: { icon_light: "L", icon_dark: 5 } },
          sessions: [
            session("ok", { agent_info: { id: "claude", icon_light: null, icon_dark: null } }),
            { ...session("no-path"), workspace_path: 3 },
            { ...session("no-agent"), agent_info: null },
            { ...session("agent-without-id"), agent_info: { name: "x" } },
            { ...session("no-time"), created_at_ms: "1" },
            { workspace_path: "/w" },
          ],
        },
        "p2p:a": { fetchedAtMs: 5, sessions: "none" },
        "p2p:b": "broken",
      }),
    );
    const entry = cache.cachedSessions("local");
    expect(entry?.fetchedAtMs).toBe(0);
    expect(entry?.sessions.map((s) => s.id)).toEqual(["ok"]);
    expect(entry?.sessions[0]?.agent_info).toMatchObject({ icon_light: "L", icon_dark: null });
    expect(icons.agentIcons("local", "claude")).toEqual({ icon_light: "L", icon_dark: null });
    expect(cache.cachedSessions("p2p:a")).toBeUndefined();
    expect(cache.cachedSessions("p2p:b")).toBeUndefined();
    expect(local.data.has("hgw.cache.sessions.v1")).toBe(false);
  });

  it("a cache that is not an object reads as empty", () => {
    local.data.set("hgw.cache.sessions.v2", "[1,2]");
    expect(cache.cachedSessions("local")).toBeUndefined();
  });
});

describe("writing the sessions cache", () => {
  it("writes only what changed, at most once every 30 s", async () => {
    cache.saveSessions("local", [session("a", { title: "A" })]);
    await vi.advanceTimersByTimeAsync(0);
    expect(writes()).toBe(1);

    // The same list again, even fetched later, writes nothing.
    vi.setSystemTime(1_005_000);
    cache.saveSessions("local", [session("a", { title: "A" })]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(writes()).toBe(1);

    // A new title is written no sooner than 30 s after the previous write.
    vi.setSystemTime(1_010_000);
    cache.saveSessions("local", [session("a", { title: "A2" })]);
    await vi.advanceTimersByTimeAsync(19_999);
    expect(writes()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes()).toBe(2);
    expect(stored().local.sessions[0].title).toBe("A2");
  });

  it.each([
    { field: "state", value: "running" },
    { field: "pinned_at", value: 5 },
    { field: "archived", value: true },
    { field: "pending_approvals", value: 1 },
    { field: "agent_info", value: { id: "codex" } },
  ])("a change of $field is a change", async ({ field, value }) => {
    cache.saveSessions("local", [session("a")]);
    await vi.advanceTimersByTimeAsync(0);
    cache.saveSessions("local", [session("a", { [field]: value })]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(writes()).toBe(2);
  });

  it("keeps icons once per host, and writes what is dirty when the page is hidden", () => {
    icons.registerAgentIcons("local", [{ id: "claude", icon_light: "L", icon_dark: "D" }]);
    cache.saveSessions("local", [
      session("a", { agent_info: { id: "claude", icon_light: "L", icon_dark: "D" } }),
      session("b", { agent_info: { id: "claude", icon_light: "L", icon_dark: "D" } }),
    ]);
    window.dispatchEvent(new Event("pagehide"));
    expect(stored().local.icons).toEqual({ claude: { icon_light: "L", icon_dark: "D" } });
    expect(stored().local.sessions.map((s: SessionRecord) => [s.agent_info.icon_light, s.agent_info.icon_dark])).toEqual([
      [null, null],
      [null, null],
    ]);
  });

  it("pruning forgets other hosts and writes at once", () => {
    cache.saveSessions("local", [session("a")]);
    cache.saveSessions("p2p:gone", [session("b")]);
    cache.pruneSessionsCache(["local"]);
    expect(Object.keys(stored())).toEqual(["local"]);
    const count = writes();
    cache.pruneSessionsCache(["local"]);
    expect(writes()).toBe(count);
  });

  it("a full storage loses the write, not the cache", async () => {
    local.failWrites = true;
    cache.saveSessions("local", [session("a")]);
    await vi.advanceTimersByTimeAsync(0);
    expect(cache.cachedSessions("local")?.sessions.map((s) => s.id)).toEqual(["a"]);
  });
});
