import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { decodeTap, openTappedChat, TAP_HOST_WAIT_MS, UNKNOWN_TAP_MACHINE, type TapDeps } from "./taps";

function deps(known: () => string[], connect: TapDeps["connect"] = async () => {}) {
  const opened: string[] = [];
  const failed: string[] = [];
  const d: TapDeps = {
    knownHost: (id) => known().includes(id),
    connect,
    openChat: (host, session) => opened.push(`${host}/${session}`),
    fail: (message) => failed.push(message),
  };
  return { d, opened, failed };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("openTappedChat", () => {
  it("waits for the tapped chat's machine to appear, then opens the chat", async () => {
    let hosts: string[] = [];
    const { d, opened, failed } = deps(() => hosts);
    const done = openTappedChat({ host_id: "box", session_id: "s1", kind: "approval" }, d);
    await vi.advanceTimersByTimeAsync(1000);
    hosts = ["box"];
    await vi.advanceTimersByTimeAsync(300);
    await done;
    expect(opened).toEqual(["box/s1"]);
    expect(failed).toEqual([]);
  });

  it.each([
    ["a machine that never appears", { host_id: "gone", session_id: "s", kind: "completed" }, async () => {}, [UNKNOWN_TAP_MACHINE]],
    ["a connection that fails", { host_id: "box", session_id: "s", kind: "failed" }, () => Promise.reject(new Error("Couldn't reach this machine")), ["Couldn't reach this machine"]],
    ["a test push", { host_id: "box", session_id: "s", kind: "test" }, async () => {}, []],
  ])("%s opens nothing", async (_name, tap, connect, failures) => {
    const { d, opened, failed } = deps(() => ["box"], connect);
    const done = openTappedChat(tap, d);
    await vi.advanceTimersByTimeAsync(TAP_HOST_WAIT_MS + 500);
    await done;
    expect(opened).toEqual([]);
    expect(failed).toEqual(failures);
  });
});

describe("decodeTap", () => {
  it.each([
    [{ host_id: "h", session_id: "s", kind: "approval" }, { host_id: "h", session_id: "s", kind: "approval" }],
    [{ host_id: "h", session_id: "" }, null],
    [{ host_id: 3, session_id: "s" }, null],
    [null, null],
  ])("%j", (value, expected) => {
    expect(decodeTap(value)).toEqual(expected);
  });
});
