import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeStorage, type FakeStorage } from "../../test/fakeStorage";
import { shell } from "../../test/shellDouble";

let local: FakeStorage;
let store: typeof import("./store");

beforeEach(async () => {
  ({ local } = installFakeStorage());
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
  vi.resetModules();
  store = await import("./store");
});
afterEach(() => {
  vi.useRealTimers();
});

const lastSeenWrites = () => local.writes.get("hgw.cache.hostLastSeen.v1") ?? 0;
const up = () => ({ connected: true, healthy: true });

describe("the last-seen times", () => {
  it("start from storage, keeping only finite numbers", async () => {
    local.data.set("hgw.cache.hostLastSeen.v1", JSON.stringify({ local: 5, a: "6", b: null, c: 7.5 }));
    vi.resetModules();
    const fresh = await import("./store");
    expect(fresh.connectionStore.getState().lastSeen).toEqual({ local: 5, c: 7.5 });
  });

  it("are written when a host is lost and after a pause, not for every event", () => {
    const s = store.connectionStore;
    store.updateConnection("local", up);
    expect(lastSeenWrites()).toBe(1);
    vi.setSystemTime(1_014_999);
    store.updateConnection("local", up);
    expect(lastSeenWrites()).toBe(1);
    expect(s.getState().lastSeen.local).toBe(1_014_999);
    vi.setSystemTime(1_029_999);
    store.updateConnection("local", up);
    expect(lastSeenWrites()).toBe(2);
    vi.setSystemTime(1_030_500);
    store.updateConnection("local", () => ({ connected: false, healthy: true }));
    expect(lastSeenWrites()).toBe(3);
    expect(JSON.parse(local.data.get("hgw.cache.hostLastSeen.v1") ?? "")).toEqual({ local: 1_030_500 });

    // While a host stays away nothing about its time changes.
    vi.setSystemTime(1_100_000);
    store.updateConnection("local", () => ({ connected: false, healthy: false }));
    expect(lastSeenWrites()).toBe(3);
    expect(s.getState().lastSeen.local).toBe(1_030_500);
  });

  it("forgetting a host removes all but its unblock count", () => {
    store.updateConnection("p2p:a", up);
    store.setCompat("p2p:a", { status: "compatible" });
    store.bumpUnblock("p2p:a");
    store.forgetConnection("p2p:a");
    const state = store.connectionStore.getState();
    expect([state.conn["p2p:a"], state.compat["p2p:a"], state.lastSeen["p2p:a"], state.unblockCount["p2p:a"]]).toEqual([
      undefined,
      undefined,
      undefined,
      1,
    ]);
    expect(JSON.parse(local.data.get("hgw.cache.hostLastSeen.v1") ?? "")).toEqual({});
  });
});

describe("health", () => {
  it.each([
    // No attempt has ended yet (a warm start): not offline.
    { record: undefined, health: "connecting" },
    { record: { connected: false, healthy: true }, health: "offline" },
    { record: { connected: true, healthy: false }, health: "unhealthy" },
    { record: { connected: true, healthy: true }, health: "up" },
  ])("$record is $health", ({ record, health }) => {
    expect(store.healthOf(record)).toBe(health);
  });
});

describe("waitForConnection", () => {
  let wait: typeof import("./waitForConnection");
  beforeEach(async () => {
    shell().handle("gw_events_register", () => null);
    wait = await import("./waitForConnection");
  });
  const channel = () => shell().channelOf("gw_events_register", "channel");
  const push = (host: string, method: string, params = {}) => shell().push(channel(), [{ host_id: host, method, params }]);

  it("resolves at once for a host that is up, without connecting", async () => {
    store.updateConnection("local", up);
    const connect = vi.fn();
    await wait.waitForConnection("local", connect);
    expect(connect).not.toHaveBeenCalled();
  });

  type Row = { name: string; act: () => void; connect?: () => unknown; outcome: string };
  const rows: Row[] = [
    { name: "connected", act: () => push("p2p:a", "gateway.connected"), outcome: "resolved" },
    { name: "another host's event does not count", act: () => push("p2p:b", "gateway.connected"), outcome: "The machine didn't answer" },
    {
      name: "a connection error rejects with its message",
      act: () => push("p2p:a", "gateway.connection_error", { message: "relay refused" }),
      outcome: "relay refused",
    },
    { name: "an empty connection error", act: () => push("p2p:a", "gateway.connection_error", {}), outcome: "Couldn't reach this machine" },
    { name: "the time limit", act: () => {}, outcome: "The machine didn't answer" },
    {
      name: "a failed connect",
      act: () => {},
      connect: () => Promise.reject("Sign in to reach machines over the Kestrane relay"),
      outcome: "Sign in to reach machines over the Kestrane relay",
    },
    { name: "a connect that fails with nothing to say", act: () => {}, connect: () => Promise.reject(""), outcome: "Couldn't reach this machine" },
  ];
  it.each(rows)("$name", async ({ act, connect, outcome }) => {
    const connecting = vi.fn(connect ?? (() => Promise.resolve()));
    const settled = wait.waitForConnection("p2p:a", connecting, 20_000).then(
      () => "resolved",
      (e: unknown) => (e instanceof Error ? e.message : String(e)),
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(connecting).toHaveBeenCalledWith("p2p:a");
    act();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(await settled).toBe(outcome);
  });
});
