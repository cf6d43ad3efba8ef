// The browser checks' double is read with the page's own decoders: every event it sends must decode,
// so that a check can never pass on a message the native side does not send.
import { describe, expect, it } from "vitest";
import { COLLAB_EVENTS, COMPAT_EVENTS, CONNECTION_EVENTS, HOST_LISTS, ISSUE_ANSWERS, SIGNED_OUT, UPDATE_FAILURE } from "../../e2e/tables.mjs";
import { deliveryStatus } from "../features/collab";
import { emptyTimeline, reduceTimeline } from "../model/transcript/timeline";
import { decodeAccountStatus } from "../platform/bridge/accountDecode";
import { decodeHostList, decodeUpdateFailure } from "../platform/bridge/replyDecode";
import { decodeGatewayEvent } from "../platform/gateway/events";
import { decodeFullIssue } from "../model/issues/model";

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

describe("the browser checks' issue answers", () => {
  it.each([
    { name: "issue.get", answer: ISSUE_ANSWERS.githubClosed, provider: "github" as const },
    { name: "linear_issue", answer: ISSUE_ANSWERS.linearTriage, provider: "linear" as const },
  ])("the $name answer reads as a whole issue", ({ answer, provider }) => {
    expect(decodeFullIssue(answer, provider)).toMatchObject({ key: answer.key, state: answer.state, state_label: answer.state_label });
  });
});

describe("the browser checks' messages between chats", () => {
  it("read as the transcript's messages, each with its receipt, and pause reception", () => {
    const events = Object.values(COLLAB_EVENTS).map((payload, i) => ({ seq: i + 1, at_ms: 1_000 + i, payload }));
    const { timeline } = reduceTimeline({ timeline: emptyTimeline(), seq: null }, { type: "replay", events });
    const messages = timeline.entries.filter((e) => e.kind === "agent_message");
    expect(messages.map((m) => [m.direction, m.messageId, deliveryStatus(m.delivery)?.label ?? null])).toEqual([
      ["out", "msg-failed", "Not delivered"],
      ["out", "msg-queued", "Waiting for this turn to finish"],
      ["out", "msg-uncertain", "Delivery unconfirmed"],
      ["in", "msg-in", null],
    ]);
    expect(messages.map((m) => m.human === true)).toEqual([true, false, true, false]);
    expect(timeline.receptionPaused).toBe(true);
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
