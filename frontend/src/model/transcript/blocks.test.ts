import { describe, expect, it } from "vitest";
import { activityLabel, blocksOf, collaborationTool, countDiffLines, groupActivity, needsAttention } from "./blocks";
import {
  agentMessage,
  agentText,
  command,
  completed,
  fileChange,
  reasoning,
  records,
  started,
  textDelta,
  toolCall,
  turnCompleted,
  turnFailed,
  turnStarted,
  userText,
} from "./testing";
import { steeredKeys } from "./derived";
import { emptyTimeline, reduceTimeline } from "./timeline";
import type { DetailBlock, TimelineEntry, TranscriptBlock } from "./types";

const entriesOf = (payloads: unknown[]) =>
  reduceTimeline({ timeline: emptyTimeline(), seq: null }, { type: "replay", events: records(payloads) }).timeline.entries;

/** Blocks as short words: kind, and what tells them apart. */
function shape(blocks: readonly TranscriptBlock[]): string[] {
  return blocks.map((b) => {
    switch (b.kind) {
      case "edits":
        return `edits ${b.files.map((f) => f.path).join(",")}`;
      case "worked":
        return b.failure === undefined ? `worked ${b.seconds}s` : `ended "${b.failure}" ${b.seconds === null ? "?" : b.seconds}s`;
      case "detail":
        return `detail ${b.entry.kind === "item" ? String(b.entry.payload.type) : b.entry.kind}`;
      case "activity":
        return `activity "${b.label}" x${b.details.length}`;
      default:
        return b.kind;
    }
  });
}

describe("each turn's own duration, whatever order the machine sends its start and its message in", () => {
  const withCommand = (id: string, turn: string) => [started(id, command("ls"), turn), completed(id, command("ls"))];
  // A turn that ends on its work, then a turn with more work and an answer.
  const turnOne = (userFirst: boolean) =>
    userFirst ? [started("u1", userText("one"), "t1"), turnStarted("t1")] : [turnStarted("t1"), started("u1", userText("one"), "t1")];
  const turnTwo = (userFirst: boolean) =>
    userFirst ? [started("u2", userText("two"), "t2"), turnStarted("t2")] : [turnStarted("t2"), started("u2", userText("two"), "t2")];
  const events = (userFirst: boolean) => [
    ...turnOne(userFirst),
    ...withCommand("c1", "t1"),
    turnCompleted("t1"),
    ...turnTwo(userFirst),
    ...withCommand("c2", "t2"),
    ...withCommand("c3", "t2"),
    completed("a2", agentText("done")),
    turnCompleted("t2"),
  ];
  it.each([
    { name: "the message first", userFirst: true, one: "worked 3s", two: "worked 6s" },
    { name: "the turn's start first", userFirst: false, one: "worked 4s", two: "worked 7s" },
  ])("$name", ({ userFirst, one, two }) => {
    const entries = entriesOf(events(userFirst));
    expect(shape(blocksOf(entries))).toEqual(["user", "detail command_exec", one, "user", "detail command_exec", "detail command_exec", two, "agent"]);
    expect(steeredKeys(entries).size).toBe(0);
  });

  it("a message sent into a running turn still comes after the turn's start", () => {
    const entries = entriesOf([turnStarted("t1"), started("u1", userText("one"), "t1"), ...withCommand("c1", "t1"), started("u2", userText("also"), "t1"), turnCompleted("t1")]);
    expect(shape(blocksOf(entries))).toEqual(["user", "detail command_exec", "worked 5s", "user"]);
    expect(steeredKeys(entries).size).toBe(1);
  });
});

describe("a turn that did not finish", () => {
  it.each([
    {
      name: "stopped mid-answer: the mark follows the half-written answer",
      events: [started("u", userText("go"), "t"), turnStarted("t"), started("c", command("ls"), "t"), started("a", agentText("I will now"), "t"), textDelta("a", " change"), turnFailed("t", "interrupted")],
      blocks: ["user", "detail command_exec", "agent", 'ended "interrupted" 4s'],
    },
    {
      name: "failed before any work: the mark stays after the message",
      events: [started("u", userText("go"), "t"), turnStarted("t"), turnFailed("t", "the gateway restarted during this turn")],
      blocks: ["user", 'ended "the gateway restarted during this turn" 1s'],
    },
    {
      name: "failed without its start in this transcript",
      events: [completed("u", userText("go")), turnFailed("t", "the gateway restarted during this turn")],
      blocks: ["user", 'ended "the gateway restarted during this turn" ?s'],
    },
    {
      name: "the next turn's blocks stay after the mark",
      events: [
        started("u1", userText("one"), "t1"),
        turnStarted("t1"),
        started("a1", agentText("first"), "t1"),
        started("c1", command("ls"), "t1"),
        started("a2", agentText("second"), "t1"),
        turnFailed("t1", "interrupted"),
        started("u2", userText("two"), "t2"),
        turnStarted("t2"),
        started("a3", agentText("third"), "t2"),
      ],
      blocks: ["user", "agent", "detail command_exec", "agent", 'ended "interrupted" 4s', "user", "agent"],
    },
  ])("$name", ({ events, blocks }) => {
    expect(shape(blocksOf(entriesOf(events)))).toEqual(blocks);
  });

  it("keeps the mark when the transcript grows after it, derived step by step", () => {
    const events = [
      started("u1", userText("one"), "t1"),
      turnStarted("t1"),
      started("a1", agentText("first"), "t1"),
      started("c1", command("ls"), "t1"),
      started("a2", agentText("second"), "t1"),
      started("a3", agentText("third"), "t1"),
      turnFailed("t1", "interrupted"),
      started("u2", userText("two"), "t2"),
      turnStarted("t2"),
      started("a4", agentText("fourth"), "t2"),
      textDelta("a4", " more"),
    ];
    let state = { timeline: emptyTimeline(), seq: null as number | null };
    let blocks: readonly TranscriptBlock[] | undefined;
    records(events).forEach((event) => {
      state = reduceTimeline(state, { type: "event", event });
      blocks = blocksOf(state.timeline.entries, blocks);
    });
    expect(shape(blocks ?? [])).toEqual(shape(blocksOf(state.timeline.entries)));
    expect(shape(blocks ?? [])).toContain('ended "interrupted" 5s');
  });
});

describe("blocksOf", () => {
  const cases: Array<{ name: string; events: unknown[]; blocks: string[] }> = [
    {
      name: "a turn that ends without work shows no worked block",
      events: [completed("u", userText("hi")), turnStarted("t"), completed("a", agentText("hello")), turnCompleted("t")],
      blocks: ["user", "agent"],
    },
    {
      name: "a turn with commands shows worked after the commands, before the answer",
      events: [completed("u", userText("hi")), turnStarted("t"), completed("c1", command("ls")), completed("c2", command("pwd")), turnCompleted("t"), completed("a", agentText("done"))],
      blocks: ["user", "detail command_exec", "detail command_exec", "worked 3s", "agent"],
    },
    {
      name: "file changes with a hidden collaboration call and an empty thought between form one edits block",
      events: [
        completed("f1", fileChange("a.ts")),
        completed("h", toolCall("mcp__kestrane__send", "mcp", { output: '{"ok":true}' })),
        completed("f2", fileChange("b.ts")),
        completed("r", reasoning("  ", "")),
        completed("f3", fileChange("c.ts")),
      ],
      blocks: ["edits a.ts,b.ts,c.ts"],
    },
    {
      name: "collaboration calls: a quiet send is hidden, a failed or talkative one is a detail, dispatch is a child",
      events: [
        completed("s1", toolCall("kestrane.send", "mcp", { output: "" })),
        completed("s2", toolCall("send", "mcp", { output: "", presentation: { failed: true } })),
        completed("s3", toolCall("kestrane/wait", "mcp", { output: "still waiting" })),
        completed("d", toolCall("kestrane_dispatch", "mcp", { output: "{}" })),
        completed("x", toolCall("send", "exec", { output: "" })),
      ],
      blocks: ["detail tool_call", "detail tool_call", "child", "detail tool_call"],
    },
    {
      name: "outgoing reports are left out; other agent messages are blocks",
      events: [agentMessage({ text: "report", direction: "out", report: true }), agentMessage({ text: "question", direction: "out" }), agentMessage({ text: "answer" })],
      blocks: ["agent_message", "agent_message"],
    },
    {
      name: "a worked block standing right after a message is dropped",
      events: [turnStarted("t"), completed("a", agentText("x")), turnCompleted("t")],
      blocks: ["agent"],
    },
    {
      name: "approvals, notices and unknown entries are details; turns never are",
      events: [
        { type: "approval_requested", request: { id: "p" } },
        { type: "notice", level: "info", message: "n" },
        { type: "strange" },
        turnStarted("t"),
      ],
      blocks: ["detail approval", "detail notice", "detail unknown"],
    },
  ];
  for (const row of cases) {
    it(row.name, () => {
      expect(shape(blocksOf(entriesOf(row.events)))).toEqual(row.blocks);
    });
  }

  it("edits blocks sum their files and take the union of their spans", () => {
    const events = records(
      [started("f1", fileChange("a", "@@ -1,2 +1,3 @@\n ctx\n-x\n+y\n+z\n")), completed("f1", fileChange("a", "@@ -1,2 +1,3 @@\n ctx\n-x\n+y\n+z\n")), completed("f2", fileChange("b"))],
      { startMs: 0, stepMs: 100 },
    );
    const entries = reduceTimeline({ timeline: emptyTimeline(), seq: null }, { type: "replay", events }).timeline.entries;
    const [edits] = blocksOf(entries);
    expect(edits).toMatchObject({ kind: "edits", added: 3, removed: 2, timing: { startMs: 0, endMs: 200 } });
  });

  it("reuses the previous objects of unchanged blocks", () => {
    const before = entriesOf([completed("u", userText("q")), started("a", agentText("x")), completed("f", fileChange("a.ts"))]);
    const first = blocksOf(before);
    const after = reduceTimeline({ timeline: { ...emptyTimeline(), entries: before }, seq: null }, { type: "replay", events: [] }).timeline.entries;
    expect(blocksOf(after, first)).toBe(first);
    // A copy of an entry with the same payload makes an equal block: still the previous object.
    const copied = [...before.slice(0, 1), { ...(before[1] as TimelineEntry) }, before[2] as TimelineEntry];
    expect(blocksOf(copied, first)).toBe(first);
    const changed = entriesOf([completed("u", userText("q")), started("a", agentText("x")), completed("f", fileChange("a.ts")), textDelta("a", "y")]);
    const second = blocksOf([before[0], changed[1], before[2]] as TimelineEntry[], first);
    expect(second).not.toBe(first);
    expect(second[0]).toBe(first[0]);
    expect(second[2]).toBe(first[2]);
  });
});

describe("groupActivity", () => {
  const detailsOf = (events: unknown[]) => groupActivity(blocksOf(entriesOf(events)));

  it.each([
    { name: "three commands then a read", events: [command("a"), command("b"), command("c"), toolCall("read", "read")], label: "Ran 3 commands, read a file" },
    { name: "notices alone", events: [{ type: "notice", level: "info", message: "x" }], label: "Worked" },
    {
      name: "every category once, in order of first appearance",
      events: [reasoning("t"), toolCall("s", "search"), command("x"), { type: "web_search", query: "q", results: [] }, { type: "todo_list", items: [] }, { type: "plan", steps: [] }, toolCall("e", "edit"), toolCall("f", "fetch"), toolCall("m", "mcp")],
      label: "Thought, searched, ran a command, updated todos, planned, edited a file, fetched a page, used tools",
    },
    { name: "plural forms", events: [toolCall("r", "read"), toolCall("r", "read"), toolCall("e", "edit"), toolCall("e", "edit"), toolCall("f", "fetch"), toolCall("f", "fetch")], label: "Read 2 files, edited 2 files, fetched pages" },
  ])("labels $name", ({ events, label }) => {
    const groups = detailsOf(events.map((p, i) => (p.type === "notice" ? p : completed(`i${i}`, p as Record<string, unknown>))));
    expect(groups).toHaveLength(1);
    expect(groups[0]).toMatchObject({ kind: "activity", label });
  });

  it("keeps details that need attention out of groups, and ends groups at them", () => {
    const groups = detailsOf([
      completed("c1", command("a")),
      completed("e", { type: "error", message: "bad" }),
      completed("c2", command("b")),
      { type: "approval_requested", request: { id: "p" } },
      { type: "notice", level: "error", message: "x" },
      completed("n", { type: "brand_new" }),
    ]);
    expect(shape(groups)).toEqual(['activity "Ran a command" x1', "detail error", 'activity "Ran a command" x1', "detail approval", "detail notice", "detail brand_new"]);
  });

  it("reuses a group whose details are the same objects", () => {
    const blocks = blocksOf(entriesOf([completed("c1", command("a")), completed("u", userText("q"))]));
    const first = groupActivity(blocks);
    const copy = [...blocks];
    const again = groupActivity(copy, first);
    expect(again[0]).toBe(first[0]);
  });

  it("resolved approvals are quiet", () => {
    const entries = entriesOf([{ type: "approval_requested", request: { id: "p" } }, { type: "approval_resolved", approval_id: "p", decision_summary: "ok" }]);
    expect(needsAttention(entries[0] as TimelineEntry)).toBe(false);
    expect(activityLabel(blocksOf(entries) as DetailBlock[])).toBe("Requested approval");
  });
});

describe("countDiffLines", () => {
  it.each([
    { name: "counted hunk: context, removed, two added", diff: "@@ -1,2 +1,3 @@\n ctx\n-old\n+new\n+more\n", added: 2, removed: 1 },
    { name: "a removed line that starts with two dashes inside a counted hunk", diff: "@@ -1,2 +1,1 @@\n--- not a header\n-x\n+y\n", added: 1, removed: 2 },
    { name: "missing counts are one", diff: "@@ -3 +3 @@\n-a\n+b\n", added: 1, removed: 1 },
    { name: "file headers are skipped", diff: "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1,2 @@\n-a\n+b\n+c\n", added: 2, removed: 1 },
    { name: "an uncounted hunk skips only headers with a blank", diff: "@@ weird @@\n+++ b/x\n+++added\n---removed\n", added: 1, removed: 1 },
    { name: "lines after a counted hunk ends are read outside it", diff: "@@ -1 +1 @@\n-a\n+b\n+++ b/next\n+tail\n", added: 2, removed: 1 },
    { name: "empty diff", diff: "", added: 0, removed: 0 },
  ])("$name", ({ diff, added, removed }) => {
    expect(countDiffLines(diff)).toEqual({ added, removed });
  });
});

describe("collaborationTool", () => {
  it.each([
    ["mcp__kestrane__dispatch", "mcp", "dispatch"],
    ["kestrane:send", "mcp", "send"],
    ["  kestrane.agents_list ", "mcp", "agents_list"],
    ["read", "mcp", "read"],
    ["other__kestrane__send", "mcp", null],
    ["kestrane.send", "exec", null],
    ["kestrane.Send", "mcp", null],
    ["kestrane.launch", "mcp", null],
  ])("%s (%s) -> %s", (name, kind, tool) => {
    expect(collaborationTool(name, kind)).toBe(tool);
  });
});

it("a streaming delta leaves every earlier block the same object", () => {
  const base = reduceTimeline({ timeline: emptyTimeline(), seq: null }, { type: "replay", events: records([completed("u", userText("q")), completed("c", command("x")), started("a", agentText("a"))]) });
  const first = blocksOf(base.timeline.entries);
  const next = reduceTimeline(base, { type: "replay", events: records([textDelta("a", "b")]) });
  const second = blocksOf(next.timeline.entries, first);
  expect(second.slice(0, 2)).toEqual(first.slice(0, 2));
  expect(second[0]).toBe(first[0]);
  expect(second[1]).toBe(first[1]);
  expect(second[2]).not.toBe(first[2]);
});
