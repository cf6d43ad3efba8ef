import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { completed, records } from "../../model/transcript/testing";
import { emptyTimeline, reduceTimeline } from "../../model/transcript/timeline";
import type { TimelineEntry } from "../../model/transcript/types";
import { DetailLine } from "./DetailLine";
import { TranscriptView } from "./TranscriptView";

const entryOf = (payload: unknown): TimelineEntry =>
  reduceTimeline({ timeline: emptyTimeline(), seq: null }, { type: "replay", events: records([payload]) }).timeline.entries[0] as TimelineEntry;
const itemOf = (payload: Record<string, unknown>) => entryOf(completed("i", payload));

describe("detail lines", () => {
  it.each([
    ["a command with its first output line", { type: "command_exec", command: "npm test", output: "\n  ok 12 tests\nmore" }, "npm testok 12 tests"],
    ["a read", { type: "tool_call", kind: "read", name: "Read", presentation: { path: "src/app/main.ts" } }, "Read main.ts"],
    ["an edit", { type: "tool_call", kind: "edit", name: "Edit", presentation: { path: "a/b.rs" } }, "Edited b.rs"],
    ["a search", { type: "tool_call", kind: "search", name: "Grep", presentation: { query: "TODO" } }, "Searched \u201cTODO\u201d"],
    ["a fetch", { type: "tool_call", kind: "fetch", name: "Fetch", presentation: { url: "https://x.org" } }, "Fetched https://x.org"],
    ["another tool by its name", { type: "tool_call", kind: "other", name: "Deploy" }, "Deploy"],
    ["a sub-agent", { type: "tool_call", kind: "task", name: "Task", presentation: { task_label: "Explore" }, output: "found\nx" }, "Sub-agentExplorefound"],
    ["a web search", { type: "web_search", query: "rust async", results: [] }, "Searched \u201crust async\u201d"],
    ["todos", { type: "todo_list", items: [{ text: "a", done: true }, { text: "b" }] }, "Updated todos (1/2)"],
    ["a plan", { type: "plan", steps: [{ text: "a" }, { text: "b" }, { text: "c" }] }, "Proposed a plan (3 steps)"],
    ["an unknown item", { type: "hologram" }, "This item needs a newer app to display (kind: hologram)."],
  ])("%s", (_name, payload, summary) => {
    const { container } = render(<DetailLine entry={itemOf(payload)} withDot target={false} />);
    expect(container.querySelector("button")?.textContent).toBe(summary);
  });

  it("a command opens to its coloured output; a line without a body cannot open", () => {
    render(<DetailLine entry={itemOf({ type: "command_exec", command: "ls", output: "\u001b[31merror\u001b[0m" })} withDot={false} target={false} />);
    const button = screen.getByRole("button");
    fireEvent.click(button);
    expect(button.getAttribute("aria-expanded")).toBe("true");
    const coloured = screen.getAllByText("error").filter((el) => (el as HTMLElement).style.color !== "");
    expect(coloured.map((el) => (el as HTMLElement).style.color)).toEqual(["var(--cx-red)"]);
    const quiet = render(<DetailLine entry={itemOf({ type: "command_exec", command: "true", output: "" })} withDot={false} target={false} />);
    expect(quiet.container.querySelector("button")?.hasAttribute("disabled")).toBe(true);
  });

  it("the find target opens its line", () => {
    render(<DetailLine entry={itemOf({ type: "plan", steps: [{ text: "first step" }] })} withDot={false} target />);
    expect(screen.getByText("first step")).toBeTruthy();
  });

  it("errors and notices are boxes, red for errors", () => {
    const error = render(<DetailLine entry={itemOf({ type: "error", message: "it broke" })} withDot={false} target={false} />);
    expect(error.getByRole("alert").textContent).toBe("it broke");
    const notice = render(<DetailLine entry={entryOf({ type: "notice", level: "info", message: "fyi" })} withDot={false} target={false} />);
    expect(notice.container.textContent).toBe("fyi");
    expect(notice.container.querySelector("[role=alert]")).toBeNull();
  });
});

describe("TranscriptView without blocks", () => {
  const base = { compact: false, hostId: "local", scrollContainer: { current: null }, itemsBefore: 0, older: "idle" as const, fetchOlder: () => {}, applyOlder: () => {} };

  it("shows the empty text when nothing runs", () => {
    render(<TranscriptView {...base} blocks={[]} running={false} />);
    expect(screen.getByText("No messages yet \u2014 describe what you want to build or fix.")).toBeTruthy();
  });

  it("draws the working row directly while running", () => {
    render(<TranscriptView {...base} blocks={[]} running />);
    expect(screen.getByText("Thinking")).toBeTruthy();
  });
});
