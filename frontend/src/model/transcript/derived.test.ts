import { describe, expect, it } from "vitest";
import { createTimelineDerived, steeredKeys } from "./derived";
import { command, completed, fileChange, outputDelta, records, started, textDelta, toolCall, turnCompleted, turnStarted, userText } from "./testing";
import { emptyTimeline, reduceTimeline } from "./timeline";
import type { EventRecord, TimelineState } from "./types";

const at = (seconds: number, payload: unknown): EventRecord => ({ seq: seconds, at_ms: seconds * 1000, payload });
const feed = (events: EventRecord[], state: TimelineState = { timeline: emptyTimeline(), seq: null }) => reduceTimeline(state, { type: "replay", events });

describe("steered keys", () => {
  it("user messages sent during a turn are steered; those after its end are not", () => {
    const { timeline } = feed([
      at(1, completed("u1", userText("start"))),
      at(2, turnStarted("t1")),
      at(3, completed("u2", userText("steer"))),
      at(5, turnCompleted("t1")),
      at(5, completed("u3", userText("same instant as the end"))),
      at(9, completed("u4", userText("next prompt"))),
    ]);
    const keys = timeline.entries.filter((e) => e.kind === "item").map((e) => e.key);
    expect([...steeredKeys(timeline.entries)]).toEqual([keys[1], keys[2]]);
  });
});

describe("memoised values", () => {
  it("keep their objects while only other entries change", () => {
    const derive = createTimelineDerived();
    let state = feed(records([
      started("t", toolCall("task", "task", { presentation: { task_label: "Explore", agent_type: "Explore", prompt: "look" } })),
      completed("f", fileChange("a.ts")),
      completed("c", command("make", "", "/w")),
      started("a", { type: "agent_message", content: [] }),
    ]));
    const first = derive(state.timeline.entries);
    expect(first.subAgentTasks).toEqual([
      { key: expect.any(String), label: "Explore", agentType: null, prompt: "look", output: "", status: "running", startedAtMs: expect.any(Number) },
    ]);
    expect([first.tasksRunning, first.editCount, first.cwdCount]).toEqual([true, 1, 1]);
    state = feed(records([textDelta("a", "streaming words")], { firstSeq: 10 }), state);
    expect(derive(state.timeline.entries)).toBe(first);
    state = feed(records([outputDelta("t", "found it")], { firstSeq: 11 }), state);
    const second = derive(state.timeline.entries);
    expect(second.subAgentTasks[0]?.output).toBe("found it");
    expect(second.steeredKeys).toBe(first.steeredKeys);
  });

  it("the work mark is the latest end of finished turns, file changes and commands", () => {
    const derive = createTimelineDerived();
    const { timeline } = feed([at(1, turnStarted("t")), at(4, completed("c", command("x"))), at(6, started("f", fileChange("a"))), at(7, turnCompleted("t"))]);
    expect(derive(timeline.entries).workMark).toBe(7000);
    expect(derive(feed([at(1, turnStarted("t"))]).timeline.entries).workMark).toBe(0);
  });
});
