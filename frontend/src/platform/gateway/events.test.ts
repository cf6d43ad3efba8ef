import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shell } from "../../test/shellDouble";
import type { GatewayEventItem } from "./events";

const item = (method: string, params: unknown, host = "local"): GatewayEventItem => ({ host_id: host, method, params });

describe("decodeGatewayEvent", async () => {
  const { decodeGatewayEvent } = await import("./events");
  const failure = { trigger: "upgrade", command: "gw self-update", exit_code: 1, log_path: "/tmp/l", log_tail: ["x"], at_ms: 5 };
  const rows: Array<{ name: string; item: GatewayEventItem; decoded: unknown }> = [
    { name: "connected", item: item("gateway.connected", {}), decoded: { method: "gateway.connected", hostId: "local" } },
    {
      name: "connection error asking to sign in",
      item: item("gateway.connection_error", { needs_sign_in: true, message: "sign in" }, "p2p:a"),
      decoded: { method: "gateway.connection_error", hostId: "p2p:a", needsSignIn: true, message: "sign in" },
    },
    {
      name: "needs_sign_in counts only when exactly true",
      item: item("gateway.connection_error", { needs_sign_in: "yes", message: 3 }),
      decoded: { method: "gateway.connection_error", hostId: "local", needsSignIn: false, message: "" },
    },
    {
      name: "connection error without params",
      item: item("gateway.connection_error", null),
      decoded: { method: "gateway.connection_error", hostId: "local", needsSignIn: false, message: "" },
    },
    { name: "health false", item: item("gateway.health", { healthy: false }), decoded: { method: "gateway.health", hostId: "local", healthy: false } },
    { name: "health without the flag is healthy", item: item("gateway.health", {}), decoded: { method: "gateway.health", hostId: "local", healthy: true } },
    { name: "health with a non-boolean flag is healthy", item: item("gateway.health", { healthy: 0 }), decoded: { method: "gateway.health", hostId: "local", healthy: true } },
    {
      name: "compat",
      item: item("gateway.compat", { status: "outdated", gateway_version: "0.1.0", expected_gw_version: null }),
      decoded: { method: "gateway.compat", hostId: "local", compat: { status: "outdated", gateway_version: "0.1.0", expected_gw_version: null } },
    },
    {
      name: "compat with absent versions",
      item: item("gateway.compat", { status: "compatible" }),
      decoded: { method: "gateway.compat", hostId: "local", compat: { status: "compatible" } },
    },
    { name: "compat with a numeric version is dropped", item: item("gateway.compat", { status: "compatible", gateway_version: 1 }), decoded: undefined },
    { name: "compat under another key than status is dropped", item: item("gateway.compat", { state: "outdated", gateway_version: "0.1.1" }), decoded: undefined },
    { name: "a drop of every machine's events", item: { host_id: "", method: "gateway.events_dropped", params: { count: 7 } }, decoded: { method: "gateway.events_dropped", hostId: "", count: 7 } },
    { name: "a drop with an unreadable count still tells of the drop", item: item("gateway.events_dropped", { count: -3 }), decoded: { method: "gateway.events_dropped", hostId: "local", count: 0 } },
    { name: "compat whose params are a list is dropped", item: item("gateway.compat", ["compatible"]), decoded: undefined },
    { name: "update failure", item: item("gateway.update_failed", failure), decoded: { method: "gateway.update_failed", hostId: "local", failure } },
    { name: "update failure of an unknown trigger is dropped", item: item("gateway.update_failed", { ...failure, trigger: "manual" }), decoded: undefined },
    { name: "update failure with a text time is dropped", item: item("gateway.update_failed", { ...failure, at_ms: "5" }), decoded: undefined },
    { name: "update failure without a log tail list is dropped", item: item("gateway.update_failed", { ...failure, log_tail: "x" }), decoded: undefined },
    {
      name: "push progress",
      item: item("gateway.push_progress", { sent: 10, total: 100, version: "0.1.1" }),
      decoded: { method: "gateway.push_progress", hostId: "local", sent: 10, total: 100, version: "0.1.1" },
    },
    {
      name: "push progress without a version",
      item: item("gateway.push_progress", { sent: 0, total: 100 }),
      decoded: { method: "gateway.push_progress", hostId: "local", sent: 0, total: 100, version: "" },
    },
    { name: "push progress without a total is dropped", item: item("gateway.push_progress", { sent: 1 }), decoded: undefined },
    { name: "a daemon notification is not the client's", item: item("event", { session_id: "s" }), decoded: undefined },
    { name: "an unknown client event", item: item("gateway.protocol_mismatch", {}), decoded: undefined },
  ];
  it.each(rows)("$name", ({ item, decoded }) => {
    expect(decodeGatewayEvent(item)).toEqual(decoded);
  });
});

describe("the event stream", () => {
  // Each test gets the module afresh: the registration lives for the page.
  let events: typeof import("./events");
  beforeEach(async () => {
    vi.resetModules();
    events = await import("./events");
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("registers once for the page and delivers batches in order to every listener", async () => {
    const double = shell();
    double.handle("gw_events_register", () => null);
    const first: string[] = [];
    const second: string[] = [];
    const stopFirst = events.subscribeGatewayEvents((i) => first.push(`${i.host_id} ${i.method}`));
    events.subscribeGatewayEvents((i) => second.push(i.method));
    await settle();
    expect(double.callsOf("gw_events_register")).toHaveLength(1);
    const channel = double.channelOf("gw_events_register", "channel");

    double.push(channel, [item("a", {}), item("b", {}, "p2p:x")]);
    // The native side may hand a batch over as its JSON text; broken parts are skipped.
    double.push(channel, JSON.stringify([item("c", {}), { method: "no host" }, 7]));
    double.push(channel, "not json");
    double.push(channel, { not: "a batch" });
    expect(first).toEqual(["local a", "p2p:x b", "local c"]);
    expect(second).toEqual(["a", "b", "c"]);

    // Removing a listener, even the first, keeps the channel registered.
    stopFirst();
    events.subscribeGatewayEvents(() => {});
    double.push(channel, [item("d", {})]);
    expect(first).toHaveLength(3);
    expect(second).toEqual(["a", "b", "c", "d"]);
    expect(double.callsOf("gw_events_register")).toHaveLength(1);
  });

  it("a listener that throws does not keep the item from the listeners after it", async () => {
    const double = shell();
    double.handle("gw_events_register", () => null);
    const raised: unknown[] = [];
    vi.spyOn(globalThis, "queueMicrotask").mockImplementation((task) => {
      try {
        task();
      } catch (error) {
        raised.push(error);
      }
    });
    const after: string[] = [];
    events.subscribeGatewayEvents((i) => {
      if (i.method === "bad") throw new Error("listener broke");
    });
    events.subscribeGatewayEvents((i) => after.push(i.method));
    await settle();
    double.push(double.channelOf("gw_events_register", "channel"), [item("bad", {}), item("next", {})]);
    expect(after).toEqual(["bad", "next"]);
    expect(raised).toEqual([new Error("listener broke")]);
  });

  it("a listener removed by another while an item is delivered does not get it", async () => {
    const double = shell();
    double.handle("gw_events_register", () => null);
    const got: string[] = [];
    let stopSecond = () => {};
    events.subscribeGatewayEvents((i) => {
      got.push(`first ${i.method}`);
      stopSecond();
    });
    stopSecond = events.subscribeGatewayEvents((i) => got.push(`second ${i.method}`));
    await settle();
    double.push(double.channelOf("gw_events_register", "channel"), [item("a", {}), item("b", {})]);
    expect(got).toEqual(["first a", "first b"]);
  });

  it("a failed registration is retried with a growing delay, and at once for a new subscriber", async () => {
    vi.useFakeTimers();
    const double = shell();
    let refusals = 3;
    double.handle("gw_events_register", () => {
      if (refusals-- > 0) throw "events are not ready";
      return null;
    });
    const got: string[] = [];
    events.subscribeGatewayEvents((i) => got.push(i.method));
    const registrations = () => double.callsOf("gw_events_register").length;
    await vi.advanceTimersByTimeAsync(0);
    expect(registrations()).toBe(1);
    await vi.advanceTimersByTimeAsync(499);
    expect(registrations()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(registrations()).toBe(2);
    // The second retry waits twice as long, but a new subscriber does not wait at all.
    await vi.advanceTimersByTimeAsync(500);
    expect(registrations()).toBe(2);
    events.subscribeGatewayEvents(() => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(registrations()).toBe(3);
    await vi.advanceTimersByTimeAsync(2000);
    expect(registrations()).toBe(4);

    // Only the registered channel stays open, and it delivers.
    const channel = double.channelOf("gw_events_register", "channel");
    expect(double.openChannels()).toContain(channel);
    const refused = double.callsOf("gw_events_register").slice(0, 3).map((a) => Number(String(a.channel).split(":")[1]));
    for (const id of refused) expect(double.openChannels()).not.toContain(id);
    double.push(channel, [item("gateway.connected", {})]);
    expect(got).toEqual(["gateway.connected"]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(registrations()).toBe(4);
  });

  it("stops retrying once nobody listens", async () => {
    vi.useFakeTimers();
    const double = shell();
    double.handle("gw_events_register", () => {
      throw "no";
    });
    const stop = events.subscribeGatewayEvents(() => {});
    await vi.advanceTimersByTimeAsync(0);
    stop();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(double.callsOf("gw_events_register")).toHaveLength(1);
  });
});
