import { describe, expect, it } from "vitest";
import { pushTestText, decodePushDevices, pushDeviceHint } from "./devices";
import { PUSH_UNSUPPORTED_REASON, pushPlatformOf, type PushPlatform } from "./platform";
import type { PushRecord } from "./record";
import { directHosts, pushToggleView, type PushToggleInput } from "./toggle";

const DAY = 86_400_000;
const NOW = 1_800_000_000_000;
const PHONE: PushPlatform = { platform: "android", supported: true, reason: null };
const DESKTOP: PushPlatform = { platform: null, supported: false, reason: PUSH_UNSUPPORTED_REASON };
const record = (over: Partial<PushRecord>): PushRecord => ({ device_id: "d", label: "", expires_at: NOW + 90 * DAY, hosts: [], ...over });
const input = (over: Partial<PushToggleInput>): PushToggleInput => ({
  platform: PHONE,
  record: null,
  signedIn: false,
  directHostIds: [],
  turningOn: false,
  turningOff: false,
  now: NOW,
  ...over,
});

describe("pushToggleView", () => {
  it.each([
    ["this computer", input({ platform: DESKTOP, signedIn: true, directHostIds: ["a"] }), { supported: false, on: false, disabled: true, hint: PUSH_UNSUPPORTED_REASON }],
    ["nothing to register with", input({}), { on: false, disabled: true, hint: "Sign in, or connect a machine, to turn this on." }],
    ["a paired machine", input({ directHostIds: ["a"] }), { on: false, disabled: false, hint: "Approvals, finished and failed turns, while Kestrane is closed." }],
    ["through the account only", input({ signedIn: true, record: record({ account: true }) }), { on: true, hint: "Every machine on your account" }],
    ["account and two paired", input({ record: record({ account: true, hosts: ["a", "b"] }) }), { on: true, hint: "Your account's machines and 2 paired" }],
    ["a grant ending soon", input({ record: record({ hosts: ["a"], expires_at: NOW + 10 * DAY }) }), { hint: "The grant renews on the next launch." }],
    ["a grant without end", input({ record: record({ hosts: ["a"], expires_at: null }) }), { hint: "The grant renews on the next launch." }],
    ["turning on", input({ directHostIds: ["a"], turningOn: true }), { on: true, busy: true }],
    ["turning off", input({ record: record({ account: true }), turningOff: true }), { on: false, busy: true, disabled: false }],
  ])("%s", (_name, given, expected) => {
    expect(pushToggleView(given)).toMatchObject(expected);
  });

  it("names the grant's local end date", () => {
    const end = NOW + 60 * DAY;
    expect(pushToggleView(input({ record: record({ hosts: ["a"], expires_at: end }) })).hint).toBe(`Grant until ${new Date(end).toLocaleDateString()}.`);
  });
});

describe("directHosts", () => {
  it.each([
    ["signed in: the account's machines are left out", true, ["a", "b", "c"], ["b"], ["a", "c"]],
    ["signed out: every machine", false, ["a", "b"], ["b"], ["a", "b"]],
  ])("%s", (_name, signedIn, machines, account, expected) => {
    expect(directHosts(machines, signedIn, account)).toEqual(expected);
  });
});

describe("pushPlatformOf", () => {
  it.each([
    ["Android in the shell", { inShell: true, isAndroid: true, isPhoneOrTablet: true }, "android"],
    ["an iPhone in the shell", { inShell: true, isAndroid: false, isPhoneOrTablet: true }, "ios"],
    ["a phone's browser", { inShell: false, isAndroid: true, isPhoneOrTablet: true }, null],
    ["this Linux desktop", { inShell: true, isAndroid: false, isPhoneOrTablet: false }, null],
  ])("%s", (_name, facts, platform) => {
    expect(pushPlatformOf(facts).platform).toBe(platform);
  });
});

describe("listed phones and test pushes", () => {
  it("reads the list at the door, leaving out entries without an id", () => {
    expect(
      decodePushDevices({
        devices: [{ device_id: "a1", label: "Pixel", platform: "android", via_account: true, muted: "yes" }, { label: "no id" }, "junk"],
      }),
    ).toEqual([{ device_id: "a1", label: "Pixel", platform: "android", via_account: true, muted: false }]);
    expect(decodePushDevices(null)).toEqual([]);
  });

  it.each([
    ["no outcomes", [], "No phones registered."],
    [
      "every kind of outcome",
      [
        { device_id: "0123456789", ok: true, gone: false, error: null },
        { device_id: "abcdefghij", ok: false, gone: true, error: null },
        { device_id: "zz", ok: false, gone: false, error: "BadDeviceToken" },
        { device_id: "yy", ok: false, gone: false, error: null },
      ],
      "01234567: sent · abcdefgh: gone, removed · zz: BadDeviceToken · yy: failed",
    ],
  ])("the test line for %s", (_name, outcomes, text) => {
    expect(pushTestText(outcomes)).toBe(text);
  });

  it.each([
    [{ platform: "ios", via_account: false, muted: false }, "iPhone or iPad"],
    [{ platform: "android", via_account: true, muted: true }, "Android · via account · muted"],
  ])("the hint of %j", (over, hint) => {
    expect(pushDeviceHint({ device_id: "d", label: "", ...over })).toBe(hint);
  });
});
