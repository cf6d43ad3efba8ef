// The browser checks' double is read with the page's own decoders: every event it sends must decode,
// so that a check can never pass on a message the native side does not send.
import { describe, expect, it } from "vitest";
import { COMPAT_EVENTS, CONNECTION_EVENTS, ISSUE_ANSWERS } from "../../e2e/tables.mjs";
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
