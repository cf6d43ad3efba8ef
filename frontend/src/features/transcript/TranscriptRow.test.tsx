import { render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { blocksOf } from "../../model/transcript/blocks";
import { agentText, command, completed, records, started, text, turnCompleted, turnFailed, turnStarted, userText } from "../../model/transcript/testing";
import { emptyTimeline, reduceTimeline } from "../../model/transcript/timeline";
import type { TranscriptBlock } from "../../model/transcript/types";
import { TranscriptRow, USER_BUBBLE_SELECTOR, type RowContext, type TranscriptRenderers } from "./TranscriptRow";

const blocksFrom = (events: unknown[]): readonly TranscriptBlock[] =>
  blocksOf(reduceTimeline({ timeline: emptyTimeline(), seq: null }, { type: "replay", events: records(events) }).timeline.entries);

const context = (renderers: TranscriptRenderers = {}): RowContext => ({ renderers, children: new Map(), sessionStartMs: null, sessionEndMs: null });

function rows(blocks: readonly TranscriptBlock[], renderers?: TranscriptRenderers) {
  const ctx = context(renderers);
  return render(
    <>
      {blocks.map((row) => (
        <TranscriptRow key={row.key} row={row} prevRail={false} nextRail={false} current={false} targetKey={null} context={ctx} />
      ))}
    </>,
  );
}

afterEach(() => vi.restoreAllMocks());

describe("rows a machine sent malformed", () => {
  it.each([
    ["a key that is a number", { type: "issue_reference", provider: "github", key: 42, title: "Crash" }],
    ["a title that is an object", { type: "issue_reference", provider: "github", key: "#7", title: { nested: true } }],
    ["no fields at all", { type: "issue_reference" }],
  ])("an issue reference with %s is drawn without taking its message down", (_name, part) => {
    rows(blocksFrom([completed("u", { type: "user_message", content: [text("Look at this"), part] })]));
    expect(screen.getByText("Look at this")).toBeInTheDocument();
    expect(screen.queryByText("This item is unreadable and can't be shown.")).toBeNull();
  });

  const SLACK = { type: "slack_reference", url: "https://acme.slack.com/archives/C1/p1700000000000100", channel: "#dev", title: "Deploy", text: "", message_count: 2, fetched_at_ms: 0 };
  const ISSUE = { type: "issue_reference", provider: "github", key: "#4", url: "u", title: "Crash", text: "", fetched_at_ms: 0 };
  it.each([
    ["a whole Slack reference", SLACK, { chip: "Slack #dev: Deploy: what the agent received" }],
    ["a whole issue reference", ISSUE, { chip: "#4 Crash: what the agent received" }],
    ["a Slack reference without its link", { ...SLACK, url: undefined }, { unreadable: "Unreadable Slack reference" }],
    ["a Slack reference with a count that is text", { ...SLACK, message_count: "2" }, { unreadable: "Unreadable Slack reference" }],
    ["a Slack reference with a title that is an object", { ...SLACK, title: { nested: true } }, { unreadable: "Unreadable Slack reference" }],
    ["a Slack reference with no fields", { type: "slack_reference" }, { unreadable: "Unreadable Slack reference" }],
    ["an issue reference with no fields", { type: "issue_reference" }, { unreadable: "Unreadable issue reference" }],
  ])("%s is drawn as its chip or says it is unreadable", (_name, part, expected) => {
    rows(blocksFrom([completed("u", { type: "user_message", content: [text("Look at this"), part] })]));
    expect(screen.getByText("Look at this")).toBeInTheDocument();
    if ("chip" in expected) expect(screen.getByRole("button", { name: expected.chip })).toBeInTheDocument();
    else expect(screen.getByText(expected.unreadable)).toBeInTheDocument();
  });

  it("a row that fails to draw shows a notice, and its neighbours stay", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const blocks = blocksFrom([
      completed("u1", userText("first question")),
      { type: "approval_requested", request: { id: "a1", subject: { type: "command", argv: ["ls"] } } },
      completed("u2", userText("second question")),
    ]);
    rows(blocks, {
      approval: () => {
        throw new Error("malformed");
      },
    });
    expect(screen.getByRole("note")).toHaveTextContent("This item is unreadable and can't be shown.");
    expect(screen.getByText("first question")).toBeInTheDocument();
    expect(screen.getByText("second question")).toBeInTheDocument();
  });
});

describe("the user's bubble", () => {
  it("is what the new chat's hand-off finds, and only the user's own messages carry it", () => {
    const { container } = rows(blocksFrom([completed("u1", userText("Fix the login bug!")), completed("a1", agentText("Looking at it now."))]));
    const found = [...container.querySelectorAll(USER_BUBBLE_SELECTOR)].map((el) => el.textContent);
    expect(found).toEqual(["Fix the login bug!"]);
  });
});

describe("how a turn ended", () => {
  const turn = (end: unknown) => [started("u", userText("go"), "t"), turnStarted("t"), started("c", command("make"), "t"), started("a", agentText("Half an"), "t"), end];
  it.each([
    { name: "finished", end: turnCompleted("t"), shown: "Worked for 3s" },
    { name: "stopped by the user", end: turnFailed("t", "interrupted"), shown: "Stopped after 3s" },
    { name: "given up by the machine", end: turnFailed("t", "the gateway restarted during this turn"), shown: "Failed after 3s: the gateway restarted during this turn" },
  ])("$name", ({ end, shown }) => {
    const { container } = rows(blocksFrom(turn(end)));
    const mark = container.querySelector("[data-turn-end]");
    expect(mark?.textContent ?? null).toBe(shown);
  });
});
