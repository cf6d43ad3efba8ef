import { describe, expect, it } from "vitest";
import { decodeSubscriptionNotification } from "./decode";

const item = (method: string, params: unknown) => ({ host_id: "local", method, params });
const sub = { subscription_id: "fleet:abcd1234 local s1" };

describe("decodeSubscriptionNotification", () => {
  const rows: Array<{ name: string; method: string; params: unknown; decoded: unknown }> = [
    {
      name: "a snapshot keeps what it received",
      method: "snapshot",
      params: { ...sub, event_seq: 7, session: { meta: { state: "idle" } } },
      decoded: { method: "snapshot", hostId: "local", params: { ...sub, event_seq: 7, session: { meta: { state: "idle" } } } },
    },
    { name: "a snapshot without its sequence", method: "snapshot", params: { ...sub, event_seq: "7" }, decoded: undefined },
    {
      name: "a replay",
      method: "replay",
      params: { ...sub, events: [{ seq: 1, payload: { type: "turn_started" } }], high_water_seq: 1 },
      decoded: { method: "replay", hostId: "local", params: { ...sub, events: [{ seq: 1, payload: { type: "turn_started" } }], high_water_seq: 1 } },
    },
    { name: "a replay without a high-water mark", method: "replay", params: { ...sub, events: [] }, decoded: undefined },
    { name: "a replay whose events are not a list", method: "replay", params: { ...sub, events: {}, high_water_seq: 1 }, decoded: undefined },
    {
      name: "an event",
      method: "event",
      params: { ...sub, event: { payload: { type: "notice" } }, seq: 3 },
      decoded: { method: "event", hostId: "local", params: { ...sub, event: { payload: { type: "notice" } }, seq: 3 } },
    },
    { name: "an event that is a list", method: "event", params: { ...sub, event: [], seq: 3 }, decoded: undefined },
    { name: "an event without its sequence", method: "event", params: { ...sub, event: {} }, decoded: undefined },
    {
      name: "detached with its reason",
      method: "detached",
      params: { ...sub, reason: "session_gone", extra: 1 },
      decoded: { method: "detached", hostId: "local", params: { ...sub, reason: "session_gone" } },
    },
    {
      name: "detached without a reason",
      method: "detached",
      params: { ...sub, reason: 4 },
      decoded: { method: "detached", hostId: "local", params: { ...sub, reason: "unknown" } },
    },
    { name: "any other method", method: "gateway.connected", params: { ...sub }, decoded: undefined },
    { name: "no subscription id", method: "snapshot", params: { event_seq: 7 }, decoded: undefined },
    { name: "a numeric subscription id", method: "snapshot", params: { subscription_id: 9, event_seq: 7 }, decoded: undefined },
    { name: "params that are not an object", method: "event", params: "x", decoded: undefined },
  ];
  it.each(rows)("$name", ({ method, params, decoded }) => {
    expect(decodeSubscriptionNotification(item(method, params))).toEqual(decoded);
  });
});
