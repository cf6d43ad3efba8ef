import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shell } from "../../test/shellDouble";
import {
  APP_UPDATE_EVERY_MS,
  checkForAppUpdate,
  onUpdateDismissalReset,
  resetAppUpdater,
  resetUpdateDismissal,
  watchAppUpdates,
  type AppUpdateStatus,
} from "./appUpdate";

const OFFER = { rid: 7, version: "0.3.0", currentVersion: "0.2.0", date: null, body: null };

function updater(offer: unknown, install: () => unknown = () => null) {
  const double = shell();
  double.handle("plugin:updater|check", () => offer);
  double.handle("plugin:updater|download_and_install", install);
  double.handle("plugin:resources|close", () => null);
  return double;
}

beforeEach(() => {
  resetAppUpdater(true);
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("checkForAppUpdate", () => {
  it("downloads and installs what is offered, reports each step, and releases the offer", async () => {
    const double = updater(OFFER);
    const seen: AppUpdateStatus[] = [];
    const stop = watchAppUpdates((s) => seen.push(s));
    await vi.waitFor(() => expect(seen).toEqual([{ status: "downloading", version: "0.3.0" }, { status: "ready", version: "0.3.0" }]));
    expect(double.callsOf("plugin:updater|download_and_install")).toEqual([{ rid: 7, onEvent: expect.stringMatching(/^__CHANNEL__:/) }]);
    await vi.waitFor(() => expect(double.callsOf("plugin:resources|close")).toEqual([{ rid: 7 }]));

    // Once downloaded, a check answers at once and asks the updater nothing more.
    expect(await checkForAppUpdate()).toBe("ready");
    expect(double.callsOf("plugin:updater|check")).toHaveLength(1);
    expect(seen.at(-1)).toEqual({ status: "ready", version: "0.3.0" });
    stop();
  });

  it("answers by what the updater did", async () => {
    const cases: Array<{ name: string; offer: unknown; install?: () => unknown; outcome: string; last?: AppUpdateStatus }> = [
      { name: "nothing offered", offer: null, outcome: "none" },
      { name: "an unreadable offer", offer: { rid: 1 }, outcome: "error", last: { status: "idle" } },
      {
        name: "the install fails",
        offer: OFFER,
        install: () => {
          throw "signature does not verify";
        },
        outcome: "error",
        last: { status: "idle" },
      },
    ];
    for (const c of cases) {
      resetAppUpdater(true);
      updater(c.offer, c.install);
      expect(await checkForAppUpdate(), c.name).toBe(c.outcome);
      resetAppUpdater(true);
      const seen: AppUpdateStatus[] = [];
      const stop = watchAppUpdates((s) => seen.push(s));
      await vi.waitFor(() => expect(shell().callsOf("plugin:updater|check").length, c.name).toBeGreaterThanOrEqual(2));
      await checkForAppUpdate();
      if (c.last !== undefined) expect(seen.at(-1), c.name).toEqual(c.last);
      stop();
    }
    expect(console.warn).toHaveBeenCalledWith("app update check failed", "signature does not verify");
  });

  it("joins checks started together into one request", async () => {
    let answer: (value: unknown) => void = () => {};
    const double = shell();
    double.handle("plugin:updater|check", () => new Promise((resolve) => (answer = resolve)));
    const first = checkForAppUpdate();
    const second = checkForAppUpdate();
    answer(null);
    expect(await Promise.all([first, second])).toEqual(["none", "none"]);
    expect(double.callsOf("plugin:updater|check")).toHaveLength(1);
  });

  it("answers none at once where the updater does not run", async () => {
    resetAppUpdater(false);
    const double = updater(OFFER);
    expect(await checkForAppUpdate()).toBe("none");
    expect(double.callsOf("plugin:updater|check")).toEqual([]);
  });
});

describe("watchAppUpdates", () => {
  it("checks every six hours and stops once an update is ready", async () => {
    vi.useFakeTimers();
    let offer: unknown = null;
    const double = shell();
    double.handle("plugin:updater|check", () => offer);
    double.handle("plugin:updater|download_and_install", () => null);
    double.handle("plugin:resources|close", () => null);
    const stop = watchAppUpdates(() => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(double.callsOf("plugin:updater|check")).toHaveLength(1);
    offer = OFFER;
    await vi.advanceTimersByTimeAsync(APP_UPDATE_EVERY_MS);
    expect(double.callsOf("plugin:updater|check")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(APP_UPDATE_EVERY_MS * 3);
    expect(double.callsOf("plugin:updater|check")).toHaveLength(2);
    stop();
  });

  it("tells the subscribers when the dismissal is reset, until they leave", () => {
    const seen: string[] = [];
    const leave = onUpdateDismissalReset(() => seen.push("reset"));
    resetUpdateDismissal();
    leave();
    resetUpdateDismissal();
    expect(seen).toEqual(["reset"]);
  });
});
