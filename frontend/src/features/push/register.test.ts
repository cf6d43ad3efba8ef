import { describe, expect, it } from "vitest";
import type { PushPlatform } from "./platform";
import { PUSH_UNSUPPORTED_REASON } from "./platform";
import { decodePushRecord, grantNeedsRenewal, type PushRecord } from "./record";
import { renewPush, turnOffPush, turnOnPush, type PushDeps } from "./register";

const DAY = 86_400_000;
const NOW = 1_800_000_000_000;
const PHONE: PushPlatform = { platform: "ios", supported: true, reason: null };
const DEVICE = { platform: "ios", device_token: "tok", sandbox: false, device_pubkey: "pk", device_id: "dev-1", label: "Ana's phone" };

type Fake = PushDeps & { stored: PushRecord | null; sent: Array<{ host: string; method: string; params: Record<string, unknown> }>; grants: number };

function fake(over: { refuse?: string[]; account?: "ok" | "fail"; stored?: PushRecord | null; platform?: PushPlatform; register?: "fail" } = {}): Fake {
  const deps: Fake = {
    stored: over.stored ?? null,
    sent: [],
    grants: 0,
    platform: over.platform ?? PHONE,
    registerDevice: async () => {
      if (over.register === "fail") throw new Error("no push service");
      return DEVICE;
    },
    accountRegister: async () => {
      if (over.account === "fail") throw new Error("site down");
    },
    accountUnregister: async () => {
      if (over.account === "fail") throw new Error("site down");
    },
    grant: async () => {
      deps.grants += 1;
      return { grant: "g-new", expires_at: NOW + 90 * DAY };
    },
    request: async (host, method, params) => {
      deps.sent.push({ host, method, params });
      if (over.refuse?.includes(host)) throw { type: "rpc", code: -32000, message: "refused" };
      return {};
    },
    readRecord: () => deps.stored,
    writeRecord: (record) => {
      deps.stored = record;
    },
    now: () => NOW,
  };
  return deps;
}

describe("turnOnPush", () => {
  it("registers with the account and each direct machine under one grant", async () => {
    const deps = fake({ refuse: ["b"] });
    const result = await turnOnPush(true, ["a", "b"], deps);
    expect(deps.grants).toBe(1);
    expect(deps.sent.map((s) => [s.host, s.params.host_id, s.params.grant])).toEqual([
      ["a", "a", "g-new"],
      ["b", "b", "g-new"],
    ]);
    expect(result).toMatchObject({ asked: 2, accepted: 1, failures: ["b: refused"] });
    expect(deps.stored).toEqual({ device_id: "dev-1", label: "Ana's phone", account: true, expires_at: NOW + 90 * DAY, hosts: ["a"] });
  });

  it.each([
    ["nobody took it", { refuse: ["a"], account: "fail" as const }, true, ["a"], "your account: site down; a: refused"],
    ["signed out with no machine", {}, false, [], "No machine to register with"],
  ])("fails when %s", async (_name, over, signedIn, hosts, message) => {
    const deps = fake(over);
    await expect(turnOnPush(signedIn, hosts, deps)).rejects.toThrow(message);
    expect(deps.stored).toBeNull();
  });

  it("keeps no grant end when only the account took it, and asks no grant without direct machines", async () => {
    const deps = fake();
    await turnOnPush(true, [], deps);
    expect(deps.grants).toBe(0);
    expect(deps.stored).toMatchObject({ account: true, expires_at: null, hosts: [] });
  });

  it("refuses up front where pushes cannot arrive", async () => {
    const deps = fake({ platform: { platform: null, supported: false, reason: PUSH_UNSUPPORTED_REASON } });
    await expect(turnOnPush(true, ["a"], deps)).rejects.toThrow(PUSH_UNSUPPORTED_REASON);
    expect(deps.sent).toEqual([]);
  });
});

describe("turnOffPush", () => {
  it("unregisters everywhere, names what it could not reach, and forgets the record anyway", async () => {
    const deps = fake({ account: "fail", refuse: ["b"], stored: { device_id: "dev-1", label: "", account: true, expires_at: null, hosts: ["a", "b"] } });
    expect(await turnOffPush(deps)).toEqual(["your account", "b"]);
    expect(deps.sent.map((s) => [s.host, s.method, s.params.device_id])).toEqual([
      ["a", "push.unregister", "dev-1"],
      ["b", "push.unregister", "dev-1"],
    ]);
    expect(deps.stored).toBeNull();
  });

  it("does nothing without a record", async () => {
    const deps = fake();
    expect(await turnOffPush(deps)).toEqual([]);
    expect(deps.sent).toEqual([]);
  });
});

describe("renewPush", () => {
  const record = (expiresInDays: number | null, over: Partial<PushRecord> = {}): PushRecord => ({
    device_id: "dev-1",
    label: "Ana's phone",
    account: false,
    expires_at: expiresInDays === null ? null : NOW + expiresInDays * DAY,
    hosts: ["a"],
    ...over,
  });

  it.each([
    ["10 days away", 10, 1],
    ["no end", null, 1],
    ["40 days away", 40, 0],
  ])("a grant %s is renewed %d times", async (_name, days, grants) => {
    const deps = fake({ stored: record(days) });
    await renewPush(false, deps);
    expect(deps.grants).toBe(grants);
    expect(deps.stored?.expires_at).toBe(grants === 1 ? NOW + 90 * DAY : NOW + (days ?? 0) * DAY);
  });

  it("drops the account flag when signed out, and the record when nothing remains", async () => {
    const deps = fake({ stored: record(40, { account: true, hosts: [] }) });
    await renewPush(false, deps);
    expect(deps.stored).toBeNull();
  });

  it("leaves the record alone when the device cannot register again", async () => {
    const stored = record(10);
    const deps = fake({ stored, register: "fail" });
    await renewPush(true, deps);
    expect(deps.stored).toBe(stored);
    expect(deps.grants).toBe(0);
  });
});

describe("the stored record", () => {
  it.each([
    ["a full record", { device_id: "d", label: "L", account: true, expires_at: 5, hosts: ["a"] }, true],
    ["without the account flag", { device_id: "d", label: "L", expires_at: null, hosts: [] }, true],
    ["hosts that are not texts", { device_id: "d", label: "L", expires_at: null, hosts: [1] }, false],
    ["an end that is text", { device_id: "d", label: "L", expires_at: "soon", hosts: [] }, false],
    ["no device id", { label: "L", expires_at: null, hosts: [] }, false],
    ["not an object", "d", false],
  ])("%s", (_name, value, kept) => {
    expect(decodePushRecord(value) !== null).toBe(kept);
  });

  it.each([
    [null, true],
    [29, true],
    [31, false],
  ])("a grant ending in %s days needs renewal: %s", (days, needs) => {
    expect(grantNeedsRenewal({ expires_at: days === null ? null : NOW + days * DAY }, NOW)).toBe(needs);
  });
});
