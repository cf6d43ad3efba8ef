// Feeding random event streams batch by batch, with every derivation computed incrementally from
// its previous output, must give exactly what a full recomputation gives.

import { describe, expect, it } from "vitest";
import { blocksOf, groupActivity } from "./blocks";
import { createTimelineDerived, steeredKeys } from "./derived";
import { item } from "./testing";
import { emptyTimeline, reduceTimeline } from "./timeline";
import type { EventRecord, ItemEntry, TimelineAction, TimelineState, TranscriptBlock, TranscriptRowData } from "./types";
import { rowsOf, type RowOptions } from "./rows";

/** A small seeded generator (mulberry32), so a failing seed can be replayed. */
function random(seed: number) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (n: number) => Math.floor(next() * n),
    chance: (p: number) => next() < p,
    pick: <T,>(list: readonly T[]): T => list[Math.floor(next() * list.length)] as T,
  };
}

type Rng = ReturnType<typeof random>;

const PAYLOADS: Array<(rng: Rng) => Record<string, unknown>> = [
  () => ({ type: "user_message", content: [{ type: "text", text: "please" }] }),
  () => ({ type: "agent_message", content: [] }),
  (rng) => ({ type: "command_exec", command: "make", output: "", cwd: rng.pick(["/a", "/b", ""]) }),
  (rng) => ({ type: "file_change", path: rng.pick(["a.ts", "b.ts"]), applied: true, diff: { unified: "@@ -1 +1,2 @@\n-a\n+b\n+c\n", synthetic_hunks: false } }),
  (rng) => ({ type: "reasoning", summary: rng.pick(["", "  ", "Looking at the tests\nmore"]), detail: "" }),
  (rng) => ({ type: "tool_call", name: "read", kind: rng.pick(["read", "search", "edit", "fetch", "exec", "other"]), input: {}, output: "", presentation: { path: "x/y.ts" } }),
  (rng) => ({ type: "tool_call", name: "task", kind: "task", input: {}, output: "", presentation: { task_label: "Explore", failed: rng.chance(0.3) } }),
  (rng) => ({ type: "tool_call", name: rng.pick(["kestrane.send", "mcp__kestrane__dispatch", "kestrane.wait"]), kind: "mcp", input: {}, output: rng.pick(["", "{}", "plain"]) }),
  () => ({ type: "web_search", query: "q", results: [] }),
  () => ({ type: "todo_list", items: [{ text: "a", done: true }] }),
  () => ({ type: "error", message: "bad" }),
  () => ({ type: "future_kind" }),
];

function streamOf(seed: number, steps: number) {
  const rng = random(seed);
  let seq = 0;
  let now = 1_000_000;
  let itemCount = 0;
  let turnCount = 0;
  let approvalCount = 0;
  const items: Array<{ id: string; payload: Record<string, unknown>; open: boolean }> = [];
  let turn: string | null = null;
  const approvals: string[] = [];

  const payload = (): unknown => {
    const roll = rng.next();
    if (roll < 0.12 || items.length === 0) {
      const p = rng.pick(PAYLOADS)(rng);
      const id = `i${itemCount++}`;
      const streaming = rng.chance(0.7);
      items.push({ id, payload: p, open: streaming });
      return streaming ? { type: "item_started", item_id: id, payload: p, turn } : { type: "item_completed", item_id: id, payload: p };
    }
    if (roll < 0.55) {
      // Deltas mostly to the newest item, sometimes to an older one or to one that does not exist.
      const target = rng.chance(0.8) ? items[items.length - 1] : rng.pick(items);
      const id = rng.chance(0.05) ? "missing" : (target as { id: string }).id;
      return { type: "item_delta", item_id: id, delta: { type: rng.pick(["text", "output", "text"]), text: rng.pick(["a", "b\n", "\n\nc", "```\n"]) } };
    }
    if (roll < 0.65) {
      const open = items.filter((i) => i.open);
      if (open.length === 0) return { type: "state_changed", state: rng.pick(["running", "idle"]) };
      const target = rng.pick(open);
      target.open = false;
      return { type: "item_completed", item_id: target.id, payload: target.payload };
    }
    if (roll < 0.72) {
      if (turn === null) {
        turn = `t${turnCount++}`;
        return { type: "turn_started", turn };
      }
      const done = turn;
      turn = null;
      return rng.chance(0.8) ? { type: "turn_completed", turn: done, usage: {} } : { type: "turn_failed", turn: done, error: "x" };
    }
    if (roll < 0.77) {
      if (approvals.length > 0 && rng.chance(0.5)) {
        return { type: "approval_resolved", approval_id: approvals.shift(), decision_summary: "ok" };
      }
      const id = `p${approvalCount++}`;
      approvals.push(id);
      return { type: "approval_requested", request: { id, subject: "run" } };
    }
    if (roll < 0.83) {
      return {
        type: "agent_message",
        message_id: rng.chance(0.5) ? `m${rng.int(6)}` : undefined,
        from: { handle: "me/child", title: "Child" },
        to: { handle: "me/parent" },
        text: "note",
        direction: rng.pick(["in", "out"]),
        report: rng.chance(0.3),
        hops: 0,
      };
    }
    if (roll < 0.88) return { type: "notice", level: rng.pick(["info", "error"]), message: "n" };
    if (roll < 0.93) return { type: "state_changed", state: rng.pick(["running", "idle", "requires_action"]) };
    return { type: rng.pick(["session_title", "session_commands", "mystery"]), title: "T" };
  };

  const batches: EventRecord[][] = [];
  for (let s = 0; s < steps; s++) {
    const batch: EventRecord[] = [];
    const size = 1 + rng.int(rng.chance(0.2) ? 30 : 5);
    for (let k = 0; k < size; k++) {
      now += rng.int(3000);
      batch.push({ seq: ++seq, ...(rng.chance(0.1) ? {} : { at_ms: now }), payload: payload() });
    }
    batches.push(batch);
  }
  return { batches, rng };
}

type Derived = { blocks?: readonly TranscriptBlock[]; groups?: readonly TranscriptBlock[]; rows?: readonly TranscriptRowData[] };

function derive(state: TimelineState, options: RowOptions, previous: Derived): Required<Derived> {
  const blocks = blocksOf(state.timeline.entries, previous.blocks);
  const groups = groupActivity(blocks, previous.groups);
  return { blocks, groups, rows: rowsOf(groups, options, previous.rows) };
}

function full(state: TimelineState, options: RowOptions): Required<Derived> {
  const blocks = blocksOf(state.timeline.entries);
  const groups = groupActivity(blocks);
  return { blocks, groups, rows: rowsOf(groups, options) };
}

describe("incremental derivations", () => {
  const SEEDS = Array.from({ length: 24 }, (_, i) => i + 1);

  it.each(SEEDS)("seed %i: blocks, groups and rows equal a full recompute after every batch", (seed) => {
    const { batches, rng } = streamOf(seed, 160);
    const compact = rng.chance(0.3);
    let state: TimelineState = { timeline: emptyTimeline(), seq: null };
    // Some seeds begin from a snapshot with earlier history withheld, and page it in meanwhile.
    if (seed % 3 === 0) {
      const session = { items_before: 6, items: [item("s6", { type: "user_message", content: [] }), item("s7", { type: "agent_message", content: [] })] };
      state = reduceTimeline(state, { type: "snapshot", session, seq: 0 });
    }
    let previous: Derived = {};
    const derived = createTimelineDerived();
    batches.forEach((events, step) => {
      const action: TimelineAction = { type: "replay", events, seq: events[events.length - 1]?.seq ?? null };
      if (step % 40 === 39 && state.timeline.itemsBefore > 0) {
        const before = state.timeline.itemsBefore;
        const page = { before, start: before - 3 < 0 ? 0 : before - 3, items: [item(`o${before}`, { type: "command_exec", command: "old", output: "" })], messages: [] };
        state = reduceTimeline(state, { type: "older", page });
      }
      state = reduceTimeline(state, action);
      const options: RowOptions = {
        compact,
        running: state.timeline.sessionState === "running",
        searchBlockKey: rng.chance(0.1) ? (rng.pick(state.timeline.entries)?.key ?? null) : null,
      };
      const incremental = derive(state, options, previous);
      const fresh = full(state, options);
      expect(incremental.blocks, `blocks at step ${step}`).toEqual(fresh.blocks);
      expect(incremental.groups, `groups at step ${step}`).toEqual(fresh.groups);
      expect(incremental.rows, `rows at step ${step}`).toEqual(fresh.rows);
      const values = derived(state.timeline.entries);
      expect([...values.steeredKeys]).toEqual([...steeredKeys(state.timeline.entries)]);
      expect(values.editCount).toBe(
        state.timeline.entries.filter((e) => e.kind === "item" && e.payload.type === "file_change" && !(e as ItemEntry).streaming).length,
      );
      previous = incremental;
    });
  });

  it.each(SEEDS.slice(0, 8))("seed %i: batching the same events differently gives the same timeline", (seed) => {
    const { batches } = streamOf(seed, 120);
    const start: TimelineState = { timeline: emptyTimeline(), seq: null };
    const inBatches = batches.reduce<TimelineState>((s, events) => reduceTimeline(s, { type: "replay", events }), start);
    const oneByOne = batches.flat().reduce<TimelineState>((s, event) => reduceTimeline(s, { type: "event", event }), start);
    const allAtOnce = reduceTimeline(start, { type: "replay", events: batches.flat() });
    expect(inBatches.timeline.entries).toEqual(allAtOnce.timeline.entries);
    expect(oneByOne.timeline.entries).toEqual(allAtOnce.timeline.entries);
    expect([...inBatches.timeline.itemPos]).toEqual([...allAtOnce.timeline.itemPos]);
  });

  it("a streaming delta at the end keeps all earlier rows the same objects", () => {
    const { batches } = streamOf(7, 200);
    let state: TimelineState = { timeline: emptyTimeline(), seq: null };
    for (const events of batches) state = reduceTimeline(state, { type: "replay", events });
    state = reduceTimeline(state, {
      type: "replay",
      events: [{ seq: 1e6, at_ms: 9e12, payload: { type: "item_started", item_id: "tail", payload: { type: "agent_message", content: [] } } }],
    });
    const options: RowOptions = { compact: false, running: true };
    const before = derive(state, options, {});
    state = reduceTimeline(state, { type: "replay", events: [{ seq: 1e6 + 1, payload: { type: "item_delta", item_id: "tail", delta: { type: "text", text: "more" } } }] });
    const after = derive(state, options, before);
    const last = after.rows.length - 1;
    expect(after.rows.slice(0, last - 1).every((row, i) => row === before.rows[i])).toBe(true);
  });

  it("a long stream does not keep the entry lists and rows of earlier batches alive", async () => {
    // The test runs in Node: its own collector, switched on for this test.
    const builtin = (name: string): Promise<Record<string, (code: string) => unknown>> => import(/* @vite-ignore */ name);
    (await builtin("node:v8")).setFlagsFromString?.("--expose-gc");
    const collect = (await builtin("node:vm")).runInNewContext?.("gc") as () => void;
    const options: RowOptions = { compact: false, running: true };
    let state = reduceTimeline(
      { timeline: emptyTimeline(), seq: null },
      { type: "replay", events: [{ seq: 1, at_ms: 1, payload: { type: "item_started", item_id: "tail", payload: { type: "agent_message", content: [] } } }] },
    );
    let derived = derive(state, options, {});
    const memo = createTimelineDerived();
    memo(state.timeline.entries);
    const firstEntries = new WeakRef(state.timeline.entries);
    const firstRows = new WeakRef(derived.rows);
    for (let seq = 2; seq < 60; seq++) {
      state = reduceTimeline(state, { type: "replay", events: [{ seq, payload: { type: "item_delta", item_id: "tail", delta: { type: "text", text: "w " } } }] });
      derived = derive(state, options, derived);
      memo(state.timeline.entries);
    }
    // Still incremental after the old lists are gone.
    expect(derived.rows).toEqual(full(state, options).rows);
    await expect.poll(() => {
      collect();
      return firstEntries.deref() === undefined && firstRows.deref() === undefined;
    }, { timeout: 10_000 }).toBe(true);
  });
});
