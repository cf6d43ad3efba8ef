import { describe, expect, it } from "vitest";
import { blocksOf, groupActivity } from "./blocks";
import { agentText, command, completed, fileChange, reasoning, records, started, turnCompleted, turnStarted, userText } from "./testing";
import { emptyTimeline, reduceTimeline } from "./timeline";
import type { EventRecord, TranscriptRowData } from "./types";
import { estimateMarkdown, estimateRowHeight, spacingAfter, usableWidth } from "./estimate";
import { rowsOf, type RowOptions } from "./rows";

/** Records at explicit times (seconds), so spans are easy to read. */
const at = (seconds: number, payload: unknown): EventRecord => ({ seq: seconds, at_ms: seconds * 1000, payload });

function rows(events: EventRecord[], options: RowOptions) {
  const entries = reduceTimeline({ timeline: emptyTimeline(), seq: null }, { type: "replay", events }).timeline.entries;
  return rowsOf(groupActivity(blocksOf(entries)), options);
}

const shape = (list: readonly TranscriptRowData[]) =>
  list.map((r) =>
    r.kind === "elapsed" ? `elapsed ${(r.endMs === null ? "live" : (r.endMs - r.startMs) / 1000) as string | number}` : r.kind === "working" ? `working "${r.label}"` : r.kind,
  );

describe("elapsed rows", () => {
  const threeCommands = [at(0, completed("u", userText("go"))), at(1, completed("c1", command("a"))), at(3, completed("c2", command("b"))), at(5, completed("c3", command("c")))];
  // The commands run from 1 s to 5 s; the answer starts 10 s after the run began.
  const withAnswer = [...threeCommands, at(11, started("a", agentText("done")))];

  it.each([
    { name: "a run followed by the answer counts up to the answer's start", events: withAnswer, options: { compact: false, running: false }, rows: ["user", "activity", "elapsed 10", "agent"] },
    { name: "the same run at the end of a running turn shows a live timer", events: threeCommands, options: { compact: false, running: true }, rows: ["user", "activity", "elapsed live", "working \"Thinking\""] },
    { name: "no elapsed row in compact mode", events: withAnswer, options: { compact: true, running: false }, rows: ["user", "agent"] },
    { name: "no elapsed row for a run under a second", events: [at(0, completed("u", userText("go"))), { seq: 1, at_ms: 1000, payload: completed("c", command("a")) }, { seq: 2, at_ms: 1500, payload: completed("a", agentText("x")) }], options: { compact: false, running: false }, rows: ["user", "activity", "agent"] },
    {
      name: "no elapsed row before a worked row",
      events: [at(0, completed("u", userText("go"))), at(1, turnStarted("t")), at(2, completed("c", command("a"))), at(9, turnCompleted("t")), at(10, completed("a", agentText("x")))],
      options: { compact: false, running: false },
      rows: ["user", "activity", "worked", "agent"],
    },
    { name: "no elapsed row when a member has no time", events: [at(0, completed("u", userText("go"))), { seq: 1, payload: completed("c", command("a")) }, at(9, completed("a", agentText("x")))], options: { compact: false, running: false }, rows: ["user", "activity", "agent"] },
    {
      name: "edits join the run",
      events: [at(0, completed("u", userText("go"))), at(1, completed("c", command("a"))), at(4, completed("f", fileChange("a.ts"))), at(6, completed("a", agentText("x")))],
      options: { compact: false, running: false },
      rows: ["user", "activity", "edits", "elapsed 5", "agent"],
    },
  ])("$name", ({ events, options, rows: expected }) => {
    expect(shape(rows(events, options))).toEqual(expected);
  });
});

describe("compact mode and the working row", () => {
  const events = records([
    userText("q"),
    completed("c", command("ls")),
    completed("e", { type: "error", message: "bad" }),
    { type: "notice", level: "error", message: "disk" },
    { type: "notice", level: "info", message: "fyi" },
    { type: "approval_requested", request: { id: "p" } },
    completed("n", { type: "hologram" }),
    completed("r", reasoning("Reading the config\nand more")),
  ].map((p, i) => (i === 0 ? started("u", p as Record<string, unknown>) : p)));

  it("keeps errors, error notices, pending approvals and unknown items; hides quiet details", () => {
    expect(shape(rows(events, { compact: true, running: false }))).toEqual(["user", "detail", "detail", "detail", "detail"]);
  });

  it("keeps the find target even inside a hidden group", () => {
    const all = rows(events, { compact: false, running: false });
    const group = all.find((r) => r.kind === "activity" && r.details.some((d) => d.key === "item-1"));
    expect(group).toBeDefined();
    const kept = rows(events, { compact: true, running: false, searchBlockKey: "item-1" });
    expect(kept.some((r) => r.key === group?.key)).toBe(true);
  });

  it.each([
    { name: "between answers: the latest reasoning's first line", events, label: "Reading the config" },
    { name: "with nothing telling: Thinking", events: records([started("u", userText("q"))]), label: "Thinking" },
    { name: "reasoning with only a detail", events: records([started("u", userText("q")), completed("r", reasoning("", "  \n Detail first\nx"))]), label: "Detail first" },
  ])("working row $name", ({ events: list, label }) => {
    const result = rows(list, { compact: false, running: true });
    expect(result[result.length - 1]).toEqual({ kind: "working", key: "__working__", label });
  });

  it("no working row while the answer streams", () => {
    const result = rows(records([started("u", userText("q")), started("a", agentText("typing"))]), { compact: false, running: true });
    expect(shape(result)).toEqual(["user", "agent"]);
  });

  it("reuses the working and elapsed objects while they stay the same", () => {
    const list = records([started("u", userText("q")), completed("c", command("a")), completed("c2", command("b"))], { stepMs: 2000 });
    const entries = reduceTimeline({ timeline: emptyTimeline(), seq: null }, { type: "replay", events: list }).timeline.entries;
    const groups = groupActivity(blocksOf(entries));
    const first = rowsOf(groups, { compact: false, running: true });
    const again = rowsOf([...groups], { compact: false, running: true }, first);
    expect(again).toBe(first);
  });
});

describe("height estimates", () => {
  it.each([
    { name: "one short line", text: "hello", height: 23 },
    { name: "two paragraphs", text: "a\n\nb", height: 23 + 12 + 23 },
    { name: "a fence of 3 lines", text: "```ts\n1\n2\n3\n```", height: 3 * 20 + 26 },
    { name: "a long fence is capped", text: `\`\`\`\n${"x\n".repeat(100)}\`\`\``, height: 384 },
    { name: "heading, list item and table", text: "# T\n- item\n| a |\n|---|\n| b |", height: 35 + 12 + 29 + 12 + 36 + 12 + 36 },
    { name: "a wrapped paragraph", text: "x".repeat(250), height: 3 * 23 },
  ])("$name", ({ text, height }) => {
    // 690 px wide: 100 characters per line.
    expect(estimateMarkdown(text, 690)).toBe(height);
  });

  it("usable width, bubbles and spacing", () => {
    expect([usableWidth(500), usableWidth(1000), usableWidth(100)]).toEqual([468, 720, 240]);
    const user = { kind: "user", key: "u", content: [{ type: "text", text: "hi" }, { type: "image", media_type: "image/png", base64: "" }] } as const;
    expect(estimateRowHeight(user, 720, 22)).toBe(23 + 160 + 16 + 22);
    const elapsed: TranscriptRowData = { kind: "elapsed", key: "e", startMs: 0, endMs: 1 };
    const worked: TranscriptRowData = { kind: "worked", key: "w", seconds: 1, endedAtMs: 1 };
    expect([spacingAfter(elapsed, worked), spacingAfter(user, worked), spacingAfter(worked, undefined)]).toEqual([0, 22, 24]);
  });
});
