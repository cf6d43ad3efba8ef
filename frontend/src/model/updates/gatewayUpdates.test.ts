import { beforeEach, describe, expect, it } from "vitest";
import type { CompatRecord } from "../../platform/connection/compat";
import { shell } from "../../test/shellDouble";
import {
  checkRemoteUpdate,
  gatewayUpdateEntry,
  gwUpdateStore,
  onPushProgress,
  pushGateway,
  resetGatewayUpdates,
  resetUpdateHints,
  updateGateway,
  updateProgressText,
  type GatewayUpdateState,
} from "./gatewayUpdates";

const HOST = "p2p:box";
const LINUX = "linux-x86_64";
const NOT_FOUND = { type: "rpc", code: -32601, message: "method not found" };
const REFUSED = { type: "rpc", code: -32000, message: "busy updating" };

/** A release update: no platform facts, so the gateway updates itself. */
const release = (expected = "0.2.0"): CompatRecord => ({ status: "outdated", gateway_version: "0.1.1", expected_gw_version: expected });
/** The same platform: the app sends its own gw. */
const push = (expected = "0.2.0+b7"): CompatRecord => ({ ...release(expected), local_platform: LINUX, gateway_platform: LINUX });

type Answer = unknown | ((params: Record<string, unknown>) => unknown);

/** Answers gateway methods from a table; a method missing from it answers "method not found". */
function gateway(answers: Record<string, Answer>) {
  const double = shell();
  double.handle("gw_request", ({ method, params }) => {
    const answer = answers[String(method)];
    if (answer === undefined) throw NOT_FOUND;
    return typeof answer === "function" ? (answer as (p: Record<string, unknown>) => unknown)(params as Record<string, unknown>) : answer;
  });
  const sent = (method: string) => double.callsOf("gw_request").filter((c) => c.method === method).map((c) => c.params);
  return { double, sent };
}

const fail = (error: unknown) => () => {
  throw error;
};

beforeEach(() => resetGatewayUpdates());

describe("checkRemoteUpdate", () => {
  it("marks a gateway without the update methods as commands only and clears what was pending", async () => {
    gwUpdateStore.getState().patch(HOST, { pending: { version: "0.2.0", whenIdle: true } });
    gateway({});
    expect(await checkRemoteUpdate(HOST, release())).toBeUndefined();
    expect(gatewayUpdateEntry(HOST)).toEqual({ commandsOnly: true });
  });

  it("settles a pending update by the status the gateway reports", async () => {
    const cases: Array<{ name: string; status: unknown; compat: CompatRecord; outcome: unknown; entry: GatewayUpdateState }> = [
      {
        name: "succeeded, with the target version",
        status: { state: "succeeded", target_version: "0.2.0", message: null, log_tail: [] },
        compat: { status: "compatible", gateway_version: "0.2.0", expected_gw_version: "0.2.0" },
        outcome: { ok: true, version: "0.2.0" },
        entry: {},
      },
      {
        name: "succeeded without a target: the pending version",
        status: { state: "succeeded" },
        compat: { status: "compatible", gateway_version: "0.2.0", expected_gw_version: "0.2.0" },
        outcome: { ok: true, version: "0.1.9" },
        entry: {},
      },
      {
        name: "failed while still behind: the failure is kept",
        status: { state: "failed", target_version: "0.1.9", message: "disk full", log_tail: ["no space", 7] },
        compat: { status: "incompatible", gateway_version: "0.0.1", expected_gw_version: "0.2.0" },
        outcome: { ok: false, message: "disk full" },
        entry: { failure: { state: "failed", target_version: "0.1.9", message: "disk full", log_tail: ["no space"] } },
      },
      {
        name: "still running: nothing changes yet",
        status: { state: "running" },
        compat: release(),
        outcome: undefined,
        entry: { pending: { version: "0.1.9", whenIdle: true } },
      },
    ];
    for (const c of cases) {
      resetGatewayUpdates();
      gwUpdateStore.getState().patch(HOST, { pending: { version: "0.1.9", whenIdle: true } });
      gateway({ "gateway.update_status": c.status, "gateway.update": { state: "current" } });
      expect(await checkRemoteUpdate(HOST, c.compat), c.name).toEqual(c.outcome);
      expect(gatewayUpdateEntry(HOST), c.name).toEqual(c.entry);
    }
  });

  it("starts a release update when idle and remembers it as pending", async () => {
    const { sent } = gateway({ "gateway.update_status": { state: "idle" }, "gateway.update": { state: "started" } });
    expect(await checkRemoteUpdate(HOST, release())).toBeUndefined();
    expect(sent("gateway.update")).toEqual([{ version: "0.2.0", when_idle: true }]);
    expect(gatewayUpdateEntry(HOST).pending).toEqual({ version: "0.2.0", whenIdle: true });
  });

  it("never tries again a version the gateway failed, but tries a newer one", async () => {
    const failedX = { state: "failed", target_version: "0.2.0", message: "broken", log_tail: [] };
    const { sent } = gateway({ "gateway.update_status": failedX, "gateway.update": { state: "started" } });
    await checkRemoteUpdate(HOST, release("0.2.0"));
    expect(sent("gateway.update")).toEqual([]);
    await checkRemoteUpdate(HOST, release("0.3.0"));
    expect(sent("gateway.update")).toEqual([{ version: "0.3.0", when_idle: true }]);
  });

  it("does not repeat an automatic update that the gateway refused with an error code", async () => {
    const { sent } = gateway({ "gateway.update_status": { state: "idle" }, "gateway.update": fail(REFUSED) });
    await checkRemoteUpdate(HOST, release());
    await checkRemoteUpdate(HOST, release());
    expect(sent("gateway.update")).toHaveLength(1);
    expect(gatewayUpdateEntry(HOST).commandsOnly).toBeUndefined();
  });

  it("sends the app's own gw, once idle, on the same platform; a refusal is not repeated", async () => {
    gateway({ "gateway.update_status": { state: "idle" } });
    const double = shell();
    double.handle("gateway_push_gw", () => {
      throw REFUSED;
    });
    await checkRemoteUpdate(HOST, push());
    await checkRemoteUpdate(HOST, push());
    expect(double.callsOf("gateway_push_gw")).toEqual([{ hostId: HOST, whenIdle: true, allowDowngrade: false }]);
    expect(gatewayUpdateEntry(HOST).sending).toBeUndefined();
  });
});

describe("pushGateway and updateGateway", () => {
  it("follow the send with progress, and ignore progress when nothing is being sent", async () => {
    onPushProgress(HOST, { sent: 5, total: 10, version: "0.2.0" });
    expect(gatewayUpdateEntry(HOST)).toEqual({});

    let finish: (value: unknown) => void = () => {};
    shell().handle("gateway_push_gw", () => new Promise((resolve) => (finish = resolve)));
    const running = pushGateway(HOST, "0.2.0", false, true);
    await Promise.resolve();
    onPushProgress(HOST, { sent: 2_500_000, total: 10_000_000, version: "" });
    expect(updateProgressText(gatewayUpdateEntry(HOST))).toBe("Sending Gateway 0.2.0 · 2.5 of 10.0 MB…");
    finish({ state: "started" });
    expect(await running).toBe("started");
    expect(gatewayUpdateEntry(HOST)).toEqual({ pending: { version: "0.2.0", whenIdle: false } });
    expect(shell().callsOf("gateway_push_gw")).toEqual([{ hostId: HOST, whenIdle: false, allowDowngrade: true }]);
  });

  it("turn a gateway without the methods into commands only, and throw other failures", async () => {
    shell().handle("gateway_push_gw", fail(NOT_FOUND));
    expect(await pushGateway(HOST, "0.2.0", false)).toBeNull();
    expect(gatewayUpdateEntry(HOST)).toEqual({ commandsOnly: true });
    resetUpdateHints(HOST);
    expect(gatewayUpdateEntry(HOST)).toEqual({});

    gateway({ "gateway.update": fail(REFUSED) });
    await expect(updateGateway(HOST, "0.2.0")).rejects.toEqual(REFUSED);
    gateway({ "gateway.update": { state: "started" } });
    expect(await updateGateway(HOST, "0.2.0")).toBe("started");
    expect(gatewayUpdateEntry(HOST).pending).toEqual({ version: "0.2.0", whenIdle: false });
  });

  it("reject an answer that is not an update answer", async () => {
    shell().handle("gateway_push_gw", () => "done");
    await expect(pushGateway(HOST, "0.2.0", false)).rejects.toThrow("The app sent an unreadable answer to the gateway update; try the update again.");
    expect(gatewayUpdateEntry(HOST).sending).toBeUndefined();
  });
});

describe("updateProgressText", () => {
  const cases: Array<[string, GatewayUpdateState, string | undefined]> = [
    ["nothing running", {}, undefined],
    ["preparing, size unknown", { sending: { version: "0.2.0+b12", sent: 0, total: 0 } }, "Preparing Gateway 0.2.0 build 12…"],
    ["preparing without a version", { sending: { version: "", sent: 0, total: 0 } }, "Preparing the gateway…"],
    ["sending", { sending: { version: "", sent: 1_000_000, total: 25_340_000 } }, "Sending the gateway · 1.0 of 25.3 MB…"],
    ["pending once idle", { pending: { version: "0.2.0", whenIdle: true } }, "Updating to 0.2.0 once its chats are idle…"],
    ["pending now", { pending: { version: "0.2.0", whenIdle: false } }, "Updating to 0.2.0…"],
  ];
  it.each(cases)("%s", (_name, entry, text) => expect(updateProgressText(entry)).toBe(text));
});
