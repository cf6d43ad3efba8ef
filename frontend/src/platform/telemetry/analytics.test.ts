import type { PostHog } from "posthog-js";
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import type { TelemetryState } from "../bridge/types";
import { installFakeStorage, type FakeStorage } from "../../test/fakeStorage";
import { shell } from "../../test/shellDouble";

const ID = "0b5d6c1e-7f4a-4b2c-8d9e-1a2b3c4d5e6f";
const CONFIG = { key: "phc_test", host: "https://analytics.test" };
const status = (usage: boolean, config: TelemetryState["usage_config"] = CONFIG): TelemetryState => ({
  crash_reports: true,
  usage,
  crash_reports_available: false,
  usage_config: config,
  install_id: ID,
});

let analytics: typeof import("./analytics");
let store: typeof import("./store");
let storage: { local: FakeStorage; session: FakeStorage };
let network: MockInstance[];
let capture: MockInstance<PostHog["capture"]>;
let init: MockInstance<PostHog["init"]>;

beforeEach(async () => {
  storage = installFakeStorage();
  vi.resetModules();
  analytics = await import("./analytics");
  store = await import("./store");
  const { PostHog } = await import("posthog-js");
  capture = vi.spyOn(PostHog.prototype, "capture");
  init = vi.spyOn(PostHog.prototype, "init");
  // Every way out of the page the SDK might take; none may be used while usage is off.
  const fetch = vi.fn(async () => new Response("{}", { status: 200 }));
  vi.stubGlobal("fetch", fetch);
  const beacon = vi.fn(() => true);
  Object.defineProperty(navigator, "sendBeacon", { configurable: true, value: beacon });
  network = [fetch, beacon, vi.spyOn(XMLHttpRequest.prototype, "open"), vi.spyOn(XMLHttpRequest.prototype, "send")] as MockInstance[];
  shell().handle("plugin:app|version", () => "0.1.1");
});

afterEach(() => {
  analytics.stopAnalytics();
  vi.unstubAllGlobals();
});

/** The events that left through the sending hook, with their properties. */
function leftThePage(): Array<{ event: string; properties: Record<string, unknown> }> {
  return capture.mock.results
    .map((r) => r.value as { event: string; properties: Record<string, unknown> } | null | undefined)
    .filter((r): r is { event: string; properties: Record<string, unknown> } => r !== null && r !== undefined);
}

async function settle(condition: () => boolean): Promise<void> {
  await vi.waitFor(() => expect(condition()).toBe(true), { timeout: 5000 });
}

describe("agent ids", () => {
  it.each([
    ["claude", "claude"],
    ["open-code_2", "open-code_2"],
    ["Claude", "custom"],
    ["my agent", "custom"],
    ["a".repeat(40), "a".repeat(40)],
    ["a".repeat(41), "custom"],
    ["-leading", "custom"],
    ["", "custom"],
    [undefined, "custom"],
    [null, "custom"],
  ])("%s is sent as %s", (id, sent) => {
    expect(analytics.analyticsAgentId(id)).toBe(sent);
  });
});

describe("usage analytics", () => {
  it("with usage off, no SDK is set up, nothing leaves the page and earlier events are dropped", async () => {
    shell().handle("telemetry_status", () => status(false));
    analytics.trackEvent({ name: "chat_started", agent_id: "claude" });
    await store.loadTelemetryStatus();
    analytics.trackEvent({ name: "agent_installed", agent_id: "claude" });
    await new Promise((resolve) => setTimeout(resolve, 50));

    expect(init).not.toHaveBeenCalled();
    expect(capture).not.toHaveBeenCalled();
    for (const way of network) expect(way).not.toHaveBeenCalled();

    // Usage turned on later: the SDK starts, but what was recorded while off stays dropped and
    // there is no "app_opened" for this page load.
    shell().handle("telemetry_set", () => status(true));
    await store.setTelemetry({ usage: true });
    await settle(() => init.mock.calls.length > 0);
    analytics.trackEvent({ name: "machine_added", kind: "pairing" });
    expect(leftThePage().map((e) => e.event)).toEqual(["machine_added"]);
  });

  it("without an analytics key, usage on starts nothing", async () => {
    shell().handle("telemetry_status", () => status(true, null));
    await store.loadTelemetryStatus();
    analytics.trackEvent({ name: "chat_started", agent_id: "claude" });
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(capture).not.toHaveBeenCalled();
    for (const way of network) expect(way).not.toHaveBeenCalled();
  });

  it("with usage on, events held until the SDK is ready follow app_opened, at most 20, with allowlisted properties only", async () => {
    shell().handle("telemetry_status", () => status(true));
    await store.loadTelemetryStatus();
    for (let i = 0; i < 25; i++) analytics.trackEvent({ name: "chat_started", agent_id: `agent-${i}` });
    await settle(() => capture.mock.calls.length > 0);

    expect(init).toHaveBeenCalledTimes(1);
    expect(init).toHaveBeenCalledWith(
      CONFIG.key,
      expect.objectContaining({ api_host: CONFIG.host, bootstrap: { distinctID: ID }, persistence: "memory", autocapture: false }),
    );
    const left = leftThePage();
    expect(left.map((e) => e.event)).toEqual(["app_opened", ...Array.from({ length: 19 }, () => "chat_started")]);
    expect(left.slice(1).map((e) => e.properties.agent_id)).toEqual(Array.from({ length: 19 }, (_, i) => `agent-${i}`));
    for (const { properties } of left) {
      expect(properties.app_version).toBe("0.1.1");
      expect(properties.distinct_id).toBe(ID);
      for (const key of Object.keys(properties)) expect(analytics.ALLOWED_PROPERTIES.has(key), key).toBe(true);
    }
    // What the SDK adds of its own about the page is gone.
    expect(left[0]?.properties).not.toHaveProperty("$current_url");
    expect(left[0]).not.toHaveProperty("$set");
    expect(left[0]).not.toHaveProperty("$set_once");

    // Nothing of the SDK's is kept in the web view's storage or in cookies.
    expect([...storage.local.data.keys()]).toEqual([]);
    expect([...storage.session.data.keys()]).toEqual([]);
    expect(document.cookie).toBe("");

    // Switched off, the loaded client lets nothing through.
    shell().handle("telemetry_set", () => status(false));
    await store.setTelemetry({ usage: false });
    const before = leftThePage().length;
    analytics.trackEvent({ name: "sign_in_completed" });
    (init.mock.contexts[0] as PostHog).capture("$pageview");
    expect(leftThePage()).toHaveLength(before);
  });

  it("a consent that is overtaken while the version is read does not start the SDK", async () => {
    let answerVersion: (v: string) => void = () => {};
    shell().handle("plugin:app|version", () => new Promise<string>((resolve) => (answerVersion = resolve)));
    const starting = store.applyUsageConsent(status(true), true);
    await store.applyUsageConsent(status(false), false);
    answerVersion("0.1.1");
    await starting;
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(init).not.toHaveBeenCalled();
    expect(capture).not.toHaveBeenCalled();
  });
});
