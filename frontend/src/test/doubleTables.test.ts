// The browser checks' double is read with the page's own decoders: every event it sends must decode,
// so that a check can never pass on a message the native side does not send.
import { describe, expect, it } from "vitest";
import { COMPAT_EVENTS, CONNECTION_EVENTS, HOST_LISTS, SIGNED_OUT, UPDATE_FAILURE } from "../../e2e/tables.mjs";
import { decodeAccountStatus } from "../platform/bridge/accountDecode";
import { decodeHostList, decodeUpdateFailure } from "../platform/bridge/replyDecode";
import { decodeGatewayEvent } from "../platform/gateway/events";

describe("the browser checks' double", () => {
  const rows = Object.entries({ ...COMPAT_EVENTS, ...CONNECTION_EVENTS }).map(([name, item]) => ({ name, item }));
  it.each(rows)("the $name event decodes", ({ item }) => {
    expect(decodeGatewayEvent(item)).toMatchObject({ method: item.method, hostId: item.host_id });
  });

  it("rates each machine as the native side does, under its status", () => {
    const decoded = Object.values(COMPAT_EVENTS).map((item) => decodeGatewayEvent(item));
    expect(decoded.map((event) => (event?.method === "gateway.compat" ? event.compat.status : undefined))).toEqual(["outdated", "incompatible", "compatible", "too_old"]);
  });
});

describe("the browser checks' shell answers", () => {
  it.each(Object.entries(HOST_LISTS).map(([name, list]) => ({ name, list })))("the $name host list keeps every machine", ({ list }) => {
    expect(decodeHostList(list)).toEqual(list);
  });

  it("the failed update's report and the signed-out account read whole", () => {
    expect(decodeUpdateFailure(UPDATE_FAILURE)).toEqual(UPDATE_FAILURE);
    expect(decodeAccountStatus(SIGNED_OUT)).toEqual(SIGNED_OUT);
  });
});
