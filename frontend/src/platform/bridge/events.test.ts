import { describe, expect, it, vi } from "vitest";
import { hostile } from "../../test/hostile";
import { shell } from "../../test/shellDouble";
import { onAccountChanged, onAccountMachinesChanged, onBackendChanged } from "./events";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("shared account events", () => {
  it("listens once for the page and calls subscribers in order over a snapshot", async () => {
    const double = shell();
    const seen: string[] = [];
    let stopSecond = () => {};
    const stopFirst = onAccountMachinesChanged(() => {
      seen.push("first");
      stopSecond();
    });
    stopSecond = onAccountMachinesChanged(() => seen.push("second"));
    const stopThird = onAccountMachinesChanged(() => seen.push("third"));
    await settle();
    expect(double.listenerCount("account-machines-changed")).toBe(1);

    double.emit("account-machines-changed", { machines: [] });
    // The first unsubscribed the second while the event was on its way: the second is skipped.
    expect(seen).toEqual(["first", "third"]);

    stopFirst();
    stopThird();
    double.emit("account-machines-changed", { machines: [] });
    expect(seen).toEqual(["first", "third"]);
    // The shared listener stays for the life of the page.
    expect(double.listenerCount("account-machines-changed")).toBe(1);
  });

  it("a subscriber that throws does not keep the payload from the ones after it", async () => {
    const double = shell();
    const raised: unknown[] = [];
    const queue = vi.spyOn(globalThis, "queueMicrotask").mockImplementation((task) => {
      try {
        task();
      } catch (error) {
        raised.push(error);
      }
    });
    const after = vi.fn();
    const stopBroken = onAccountChanged(() => {
      throw new Error("broken subscriber");
    });
    const stopAfter = onAccountChanged(after);
    await settle();
    double.emit("account-changed", { state: "signed_out" });
    expect(after).toHaveBeenCalledWith({ state: "signed_out" });
    expect(raised).toEqual([new Error("broken subscriber")]);
    queue.mockRestore();
    stopBroken();
    stopAfter();
  });
});

describe("payloads decoded where they come in", () => {
  it("a payload that cannot be read reaches no subscriber and tells only that the value changed", async () => {
    const double = shell();
    const got: unknown[] = [];
    let unreadable = 0;
    const stops = [
      onAccountChanged((status) => got.push(status), () => (unreadable += 1)),
      onAccountMachinesChanged((machines) => got.push(machines), () => (unreadable += 1)),
      onBackendChanged((config) => got.push(config), () => (unreadable += 1)),
    ];
    await settle();
    const gen = hostile(110);
    let sent = 0;
    for (const name of ["account-changed", "account-machines-changed", "backend-changed"]) {
      for (const payload of [null, 7, "signed_in", [], { state: "signed_in" }, { machines: "all" }, ...Array.from({ length: 40 }, () => gen.value(3))]) {
        double.emit(name, payload);
        sent += 1;
      }
    }
    double.emit("account-machines-changed", { machines: [null, { id: "m", host_id: "p2p:m", label: "M", relays: [], online: true }] });
    expect(got).toEqual([{ machines: [{ id: "m", host_id: "p2p:m", label: "M", relays: [], online: true, last_seen_at_ms: null }], fetched_at_ms: null, error: null, local_endpoint_id: null, link_error: null }]);
    expect(unreadable).toBe(sent);
    for (const stop of stops) stop();
  });
});

describe("a failed start of listening", () => {
  it("is forgotten, so that the next subscriber tries again", async () => {
    vi.resetModules();
    const { onAccountChanged: fresh } = await import("./events");
    const double = shell();
    const before = double.listenerCount("account-changed");
    double.failListen("account-changed", true);
    const first = vi.fn();
    fresh(first);
    await settle();
    expect(double.listenerCount("account-changed")).toBe(before);

    double.failListen("account-changed", false);
    const second = vi.fn();
    fresh(second);
    await settle();
    expect(double.listenerCount("account-changed")).toBe(before + 1);
    double.emit("account-changed", { state: "signed_out" });
    expect(second).toHaveBeenCalledTimes(1);
    expect(first).toHaveBeenCalledTimes(1);
  });
});

describe("onBackendChanged", () => {
  it("passes payloads until stopped, also when stopped before the listening started", async () => {
    const double = shell();
    const callback = vi.fn();
    const stop = onBackendChanged(callback);
    stop();
    await settle();
    expect(double.listenerCount("backend-changed")).toBe(0);

    const later = vi.fn();
    const stopLater = onBackendChanged(later);
    await settle();
    const setting = { value: "https://site.test", source: "default", fallback: "https://site.test" };
    double.emit("backend-changed", { site_origin: setting, relay_url: setting });
    expect(later).toHaveBeenCalledTimes(1);
    stopLater();
    double.emit("backend-changed", { site_origin: setting, relay_url: setting });
    expect(later).toHaveBeenCalledTimes(1);
    expect(callback).not.toHaveBeenCalled();
  });
});

describe("outside the shell", () => {
  it("the event helpers do nothing and commands reject with a script error", async () => {
    const installed = window.__KEST_IPC__;
    delete window.__KEST_IPC__;
    try {
      vi.resetModules();
      const events = await import("./events");
      const { invokeCommand, inShell } = await import("./ipc");
      const links = await import("./links");
      expect(inShell).toBe(false);
      expect(events.onAccountChanged(() => {})).toBeTypeOf("function");
      expect(events.onBackendChanged(() => {})).toBeTypeOf("function");
      await expect(invokeCommand("host_list")).rejects.toBeInstanceOf(Error);

      const open = vi.spyOn(window, "open").mockReturnValue(null);
      await links.openExternal("https://example.com/a");
      await links.openInAppBrowser("http://example.com/b");
      await links.openLink("https://example.com/c");
      expect(open.mock.calls).toEqual([
        ["https://example.com/a", "_blank", "noopener,noreferrer"],
        ["http://example.com/b", "_blank", "noopener,noreferrer"],
        ["https://example.com/c", "_blank", "noopener,noreferrer"],
      ]);
    } finally {
      window.__KEST_IPC__ = installed;
    }
  });
});
