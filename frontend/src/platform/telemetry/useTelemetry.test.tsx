import { act, renderHook } from "@testing-library/react";
import type { PostHog } from "posthog-js";
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import type { TelemetryState } from "../bridge/types";
import { installFakeStorage, type FakeStorage } from "../../test/fakeStorage";
import { shell } from "../../test/shellDouble";

const ID = "0b5d6c1e-7f4a-4b2c-8d9e-1a2b3c4d5e6f";
const status = (patch: Partial<TelemetryState> = {}): TelemetryState => ({
  crash_reports: true,
  usage: false,
  crash_reports_available: true,
  usage_config: { key: "phc_test", host: "https://analytics.test" },
  install_id: ID,
  ...patch,
});

let hook: typeof import("./useTelemetry");
let store: typeof import("./store");
let connection: typeof import("../connection/store");
let storage: { local: FakeStorage; session: FakeStorage };
let capture: MockInstance<PostHog["capture"]>;

async function load(lastSeenLocal?: number) {
  storage = installFakeStorage();
  if (lastSeenLocal !== undefined) storage.local.data.set("hgw.cache.hostLastSeen.v1", JSON.stringify({ local: lastSeenLocal }));
  vi.resetModules();
  connection = await import("../connection/store");
  store = await import("./store");
  hook = await import("./useTelemetry");
  const { PostHog } = await import("posthog-js");
  capture = vi.spyOn(PostHog.prototype, "capture");
}

beforeEach(() => {
  vi.stubGlobal("fetch", vi.fn(async () => new Response("{}")));
  shell().handle("plugin:app|version", () => "0.1.1");
});
afterEach(async () => {
  (await import("./analytics")).stopAnalytics();
  vi.unstubAllGlobals();
});

type Gateway = { telemetry?: { crash_reports: boolean } };

/** Answers gw_request for "local" like a gateway whose crash-report switch is `gateway`. */
function gatewayWith(answer: Gateway) {
  shell().handle("gw_request", (args) => {
    if (args.method === "system.status") return answer;
    if (args.method === "system.set_telemetry") return { telemetry: args.params };
    throw { type: "rpc", message: "unknown method" };
  });
}

const gatewayCalls = () => shell().callsOf("gw_request").map((c) => [c.hostId, c.method, c.params]);

function localUp(up: boolean) {
  act(() => connection.updateConnection("local", () => ({ connected: up, healthy: true })));
}

const events = () =>
  capture.mock.results
    .map((r) => r.value as { event: string; properties: Record<string, unknown> } | null | undefined)
    .filter((r) => r !== null && r !== undefined)
    .map((r) => [r.event, r.properties.kind ?? null]);

describe("this computer's gateway follows the crash-report choice", () => {
  it.each<[string, Gateway, boolean, unknown[][]]>([
    ["switched off to match the app", { telemetry: { crash_reports: true } }, false,
      [["local", "system.status", {}], ["local", "system.set_telemetry", { crash_reports: false }]]],
    ["left alone when it already matches", { telemetry: { crash_reports: false } }, false, [["local", "system.status", {}]]],
    ["left alone when it has no switch", {}, false, [["local", "system.status", {}]]],
  ])("%s", async (_name, gateway, appChoice, calls) => {
    await load();
    gatewayWith(gateway);
    shell().handle("telemetry_status", () => status({ crash_reports: appChoice }));
    renderHook(() => hook.useTelemetry());
    await act(async () => {
      await store.loadTelemetryStatus();
    });
    // Nothing is asked of a gateway that is not up.
    expect(gatewayCalls()).toEqual([]);
    localUp(true);
    await vi.waitFor(() => expect(gatewayCalls()).toEqual(calls));
  });

  it("a new choice is passed on at once, and a failure is only logged", async () => {
    await load();
    gatewayWith({ telemetry: { crash_reports: true } });
    shell().handle("telemetry_status", () => status());
    localUp(true);
    renderHook(() => hook.useTelemetry());
    await act(async () => {
      await store.loadTelemetryStatus();
    });
    await vi.waitFor(() => expect(gatewayCalls()).toEqual([["local", "system.status", {}]]));

    shell().handle("telemetry_set", () => status({ crash_reports: false }));
    await act(async () => {
      await store.setTelemetry({ crashReports: false });
    });
    await vi.waitFor(() => expect(gatewayCalls()).toContainEqual(["local", "system.set_telemetry", { crash_reports: false }]));

    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    shell().handle("gw_request", () => {
      throw { type: "timeout", host_id: "local" };
    });
    await store.syncGatewayCrashReports(true);
    expect(warn).toHaveBeenCalledWith("telemetry: could not update this machine's gateway", { type: "timeout", host_id: "local" });
  });

  it("a failed save reaches the caller and changes nothing", async () => {
    await load();
    shell().handle("telemetry_status", () => status());
    await store.loadTelemetryStatus();
    shell().handle("telemetry_set", () => {
      throw "saving telemetry.json: Permission denied (os error 13)";
    });
    await expect(store.setTelemetry({ usage: true })).rejects.toBe("saving telemetry.json: Permission denied (os error 13)");
    expect(store.telemetryStore.getState().state).toEqual(status());
  });
});

describe("usage events of the page's life", () => {
  const SIGNED_IN = {
    state: "signed_in",
    user: { id: "u", name: null, email: null, email_verified: false },
    site_origin: "https://site.test",
    checked_at_ms: null,
    last_error: null,
  };
  it("this computer's first gateway and a completed sign-in are recorded", async () => {
    await load();
    shell().handle("telemetry_status", () => status({ usage: true }));
    shell().handle("gw_request", () => ({}));
    renderHook(() => hook.useTelemetry());
    await vi.waitFor(() => expect(events()).toEqual([["app_opened", null]]));

    localUp(true);
    localUp(false);
    localUp(true);
    act(() => shell().emit("account-changed", { state: "signed_out" }));
    act(() => shell().emit("account-changed", SIGNED_IN));
    act(() => shell().emit("account-changed", { state: "signing_in", user_code: "A", verification_url: "u", expires_at_ms: 1 }));
    act(() => shell().emit("account-changed", SIGNED_IN));
    expect(events()).toEqual([
      ["app_opened", null],
      ["machine_added", "local"],
      ["sign_in_completed", null],
    ]);
  });

  it("a gateway this page's storage has seen before is not a new machine", async () => {
    await load(Date.now() - 60_000);
    shell().handle("telemetry_status", () => status({ usage: true }));
    shell().handle("gw_request", () => ({}));
    renderHook(() => hook.useTelemetry());
    await vi.waitFor(() => expect(events()).toEqual([["app_opened", null]]));
    localUp(true);
    expect(events()).toEqual([["app_opened", null]]);
  });

  it("unreadable settings stop analytics and are logged", async () => {
    await load();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    shell().handle("telemetry_status", () => {
      throw "boom";
    });
    await store.loadTelemetryStatus();
    expect(warn).toHaveBeenCalledWith("telemetry: could not read the settings", "boom");
    expect(store.telemetryStore.getState().state).toBeNull();
  });
});
