import { describe, expect, it } from "vitest";
import { blocksOf } from "./blocks";
import { agentMessage, agentText, command, completed, fileChange, peer, records, toolCall, turnCompleted, turnStarted, userText } from "./testing";
import { blockText, contentText, entryText, transcriptMarkdown } from "./text";
import { emptyTimeline, reduceTimeline } from "./timeline";
import type { ContentPart, TimelineEntry } from "./types";

const entriesOf = (payloads: unknown[]) =>
  reduceTimeline({ timeline: emptyTimeline(), seq: null }, { type: "replay", events: records(payloads) }).timeline.entries;

const parts: ContentPart[] = [
  { type: "text", text: "see" },
  { type: "text", text: "" },
  { type: "file_reference", path: "src/a.ts", workspace_path: "/w" },
  { type: "issue_reference", provider: "github", key: "#4", url: "u", title: "Crash", text: "", fetched_at_ms: 0 },
  { type: "slack_reference", url: "u", channel: "#dev", title: "Thread", text: "", message_count: 2, fetched_at_ms: 0 },
  { type: "chat_reference", handle: "h", session_id: "s", title: "Other chat", agent_id: "a", machine_name: "m", text: "", fetched_at_ms: 0 },
  { type: "image", media_type: "image/png", base64: "AA" },
];

describe("contentText", () => {
  it.each([
    { name: "plain", options: {}, text: "see\n#4 Crash\nSlack #dev: Thread\n@Other chat" },
    { name: "with attachments", options: { attachments: true }, text: "see\n\nsrc/a.ts\n#4 Crash\nSlack #dev: Thread\n@Other chat\n[image]" },
    { name: "another separator", options: { separator: " | " }, text: "see | #4 Crash | Slack #dev: Thread | @Other chat" },
  ])("$name", ({ options, text }) => {
    expect(contentText(parts, options)).toBe(text);
  });
});

describe("entryText", () => {
  const cases: Array<[string, unknown, string]> = [
    ["command: command, cwd, output without empties", command("ls", "a.txt", "/w"), "ls\n/w\na.txt"],
    ["tool call with JSON parts", toolCall("read", "read", { input: { path: "x" }, presentation: { path: "x" }, output: "" }), 'read\n{"path":"x"}\n{"path":"x"}'],
    ["file change: path then diff", fileChange("a.ts", "@@ -1 +1 @@\n-a\n+b"), "a.ts\n@@ -1 +1 @@\n-a\n+b"],
    ["web search", { type: "web_search", query: "q", results: [{ title: "T", url: "https://x" }] }, "q\nT\nhttps://x"],
    ["todo list", { type: "todo_list", items: [{ text: "a" }, { text: "b", done: true }] }, "a\nb"],
    ["error", { type: "error", message: "bad" }, "bad"],
    ["unknown type: the payload as JSON", { type: "hologram", x: 1 }, '{"type":"hologram","x":1}'],
  ];
  it.each(cases)("%s", (_name, payload, text) => {
    const [entry] = entriesOf([completed("i", payload as Record<string, unknown>)]);
    expect(entryText(entry as TimelineEntry)).toBe(text);
  });

  it("approvals, notices, unknown entries and agent messages", () => {
    const entries = entriesOf([
      { type: "approval_requested", request: { id: "p", subject: "rm -rf", reason: { why: "clean" } } },
      { type: "notice", level: "info", message: "hello" },
      { type: "thing", a: [1] },
      agentMessage({ text: "hi there" }),
    ]);
    expect(entries.map((e) => entryText(e))).toEqual(['"rm -rf"\n{"why":"clean"}', "hello", 'thing\n{"type":"thing","a":[1]}', "Parent\nChild\nhi there"]);
  });

  it("worked and edits blocks", () => {
    const blocks = blocksOf(
      reduceTimeline(
        { timeline: emptyTimeline(), seq: null },
        { type: "replay", events: records([completed("u", userText("q")), turnStarted("t"), completed("f", fileChange("a.ts", "+x")), turnCompleted("t")], { stepMs: 2000 }) },
      ).timeline.entries,
    );
    expect(blocks.map(blockText)).toEqual(["q", "a.ts\n+x", "Worked for 4 seconds"]);
  });
});

describe("transcriptMarkdown", () => {
  it("writes the chat as Markdown and leaves details, children and outgoing reports out", () => {
    const entries = entriesOf([
      completed("u", { type: "user_message", content: [{ type: "text", text: "fix it" }, { type: "image", media_type: "image/png", base64: "AA" }] }),
      turnStarted("t"),
      completed("c", command("make")),
      completed("f1", fileChange("a.ts", "@@ -1 +1,2 @@\n-a\n+b\n+c")),
      completed("f2", fileChange("b.ts", "@@ -1 +1 @@\n-a\n+b")),
      turnCompleted("t"),
      completed("d", toolCall("kestrane.dispatch", "mcp")),
      completed("a", agentText("Done.\nTwo lines")),
      agentMessage({ text: "status?\nplease", from: peer("p/x", "Parent chat", "claude") }),
      agentMessage({ text: "sent", direction: "out", to: peer("p/y", undefined, "codex") }),
      agentMessage({ text: "my report", direction: "out", report: true }),
      agentMessage({ text: "anon", from: { handle: "z" } }),
    ]);
    expect(transcriptMarkdown("  ", blocksOf(entries))).toBe(
      [
        "# New chat",
        "**You:** fix it\n[image]",
        "*Edited 2 files (+3 \u22122)*\n- a.ts (+2 \u22121)\n- b.ts (+1 \u22121)",
        "*Worked for 4s*",
        "Done.\nTwo lines",
        "> **claude \u2014 \u201cParent chat\u201d**: status?\n> please",
        "> **To codex**: sent",
        "> **Agent**: anon",
      ].join("\n\n") + "\n",
    );
  });

  it("one file is written without a plural", () => {
    const blocks = blocksOf(entriesOf([completed("f", fileChange("a.ts", "+x"))]));
    expect(transcriptMarkdown("Title", blocks)).toBe("# Title\n\n*Edited 1 file (+1 \u22120)*\n- a.ts (+1 \u22120)\n");
  });
});
