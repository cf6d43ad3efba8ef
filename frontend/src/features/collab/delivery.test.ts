import { describe, expect, it } from "vitest";
import { deliveryStatus, readReceipt } from "./delivery";
import { receipt } from "./testing";

describe("the delivery line of a receipt", () => {
  it.each([
    ["failed with a reason", receipt("failed", { reason: "  the chat was deleted  " }), { kind: "failed", label: "Not delivered", reason: "the chat was deleted" }],
    ["failed without a reason", receipt("failed", { reason: "   " }), { kind: "failed", label: "Not delivered", reason: null }],
    ["failed while it waited", receipt("failed", { waiting: "turn" }), { kind: "failed", label: "Not delivered", reason: null }],
    ["uncertain", receipt("uncertain", { reason: "the machine went away" }), { kind: "uncertain", label: "Delivery unconfirmed", reason: "the machine went away" }],
    ["queued behind a turn", receipt("queued", { waiting: "turn" }), { kind: "pending", label: "Waiting for this turn to finish", reason: null }],
    ["queued while reception is paused", receipt("queued", { waiting: "paused" }), { kind: "paused", label: "Reception paused", reason: null }],
    ["submitting behind an approval", receipt("submitting", { waiting: "approval" }), { kind: "pending", label: "Waiting for an approval", reason: null }],
    ["queued to be pulled", receipt("queued", { waiting: "pull" }), { kind: "pending", label: "Waiting to be picked up", reason: null }],
    ["queued for an offline machine", receipt("queued", { waiting: "offline" }), { kind: "pending", label: "Waiting for its machine", reason: null }],
    ["submitting", receipt("submitting"), { kind: "pending", label: "Sending…", reason: null }],
    ["queued for a reason this page does not know", receipt("queued", { waiting: "moon" }), { kind: "pending", label: "Queued", reason: null }],
    ["queued with a reason, which waiting states never show", receipt("queued", { reason: "busy" }), { kind: "pending", label: "Queued", reason: null }],
  ])("%s", (_name, given, expected) => {
    expect(deliveryStatus(given)).toEqual(expected);
  });

  it.each([
    ["no receipt", undefined],
    ["a delivered message", receipt("delivered")],
    ["a state this page does not know", receipt("bounced")],
  ])("%s shows no line", (_name, given) => {
    expect(deliveryStatus(given)).toBeNull();
  });
});

describe("a receipt from a gateway's answer", () => {
  it("keeps the fields the line and Retry read, and only as text", () => {
    expect(readReceipt({ message_id: "m", state: "failed", reason: "gone", request_id: "app-1", waiting: 3, extra: true })).toEqual({
      message_id: "m",
      state: "failed",
      reason: "gone",
      request_id: "app-1",
    });
  });

  it.each([null, "failed", { state: "failed" }, { message_id: "m" }, { message_id: 1, state: "failed" }])("refuses %j", (value) => {
    expect(readReceipt(value)).toBeNull();
  });
});
