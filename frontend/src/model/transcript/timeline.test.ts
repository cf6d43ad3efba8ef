import { describe, expect, it } from "vitest";
import { differenceFrom } from "./derivation";
import {
  agentMessage,
  agentText,
  command,
  completed,
  item,
  outputDelta,
  records,
  started,
  text,
  textDelta,
  turnCompleted,
  turnFailed,
  turnStarted,
  userText,
} from "./testing";
import { applyEvents, emptyTimeline, fromCachedTimeline, reduceTimeline, toCachedTimeline, withoutEarlierPages } from "./timeline";
import type { ItemEntry, Timeline, TimelineEntry, TimelineState } from "./types";

const start = (): TimelineState => ({ timeline: emptyTimeline(), seq: null });
const feed = (payloads: unknown[], state = start()) => reduceTimeline(state, { type: "replay", events: records(payloads), seq: payloads.length });

/** A readable picture of entries: kind, id and the fields a case looks at. */
function picture(entries: readonly TimelineEntry[]): string[] {
  return entries.map((e) => {
    switch (e.kind) {
      case "item": {
        const p = e.payload;
        const body =
          Array.isArray(p.content) ? JSON.stringify(p.content.map((c: { type: string; text?: string }) => c.text ?? `[${c.type}]`)) : typeof p.output === "string" ? JSON.stringify(p.output) : "";
        return `item ${e.itemId} ${String(p.type)}${e.streaming ? " streaming" : ""} ${body}`.trim();
      }
      case "turn":
        return `turn ${e.turnId} ${e.status}${e.error ? ` ${e.error}` : ""}`;
      case "approval":
        return `approval ${e.request.id}${e.resolution !== undefined ? ` -> ${e.resolution}` : ""}`;
      case "notice":
        return `notice ${e.level} ${e.message}`;
      case "agent_message":
        return `msg ${e.direction} ${e.text}${e.delivery ? ` [${e.delivery.state}]` : ""}`;
      case "unknown":
        return `unknown ${e.method}`;
    }
  });
}

describe("event streams", () => {
  const cases: Array<{ name: string; events: unknown[]; entries: string[]; check?: (t: Timeline) => void }> = [
    {
      name: "a delta for an item never started is dropped; item_completed brings it whole",
      events: [textDelta("a", "lost"), completed("a", agentText("whole"))],
      entries: ['item a agent_message ["whole"]'],
    },
    {
      name: "text deltas join the last text part",
      events: [started("a", agentText("Hel")), textDelta("a", "lo"), textDelta("a", "!")],
      entries: ['item a agent_message streaming ["Hello!"]'],
    },
    {
      name: "text deltas after an image start a new text part and keep the image",
      events: [
        started("u", { type: "user_message", content: [text("see"), { type: "image", media_type: "image/png", base64: "AA" }] }),
        textDelta("u", "after"),
      ],
      entries: ['item u user_message streaming ["see","[image]","after"]'],
    },
    {
      name: "output deltas grow command output; other deltas leave the payload",
      events: [started("c", command("ls")), outputDelta("c", "a\n"), outputDelta("c", "b\n"), textDelta("c", "ignored")],
      entries: ['item c command_exec streaming "a\\nb\\n"'],
    },
    {
      name: "turns are upserted; a finished turn makes the session idle",
      events: [{ type: "state_changed", state: "running" }, turnStarted("t1"), turnFailed("t1", "boom"), turnStarted("t2"), turnCompleted("t2")],
      entries: ["turn t1 failed boom", "turn t2 completed"],
      check: (t) => expect(t.sessionState).toBe("idle"),
    },
    {
      name: "approvals: requested, requested again with a new request, resolved; an unknown resolution is dropped",
      events: [
        { type: "approval_requested", request: { id: "p1", subject: "rm" } },
        { type: "approval_requested", request: { id: "p1", subject: "rm -r" } },
        { type: "approval_resolved", approval_id: "p1", decision_summary: "allowed" },
        { type: "approval_resolved", approval_id: "nope", decision_summary: "denied" },
        { type: "approval_requested", request: { subject: "no id" } },
      ],
      entries: ["approval p1 -> allowed"],
      check: (t) => expect((t.entries[0] as { request: { subject: string } }).request.subject).toBe("rm -r"),
    },
    {
      name: "a duplicate agent message is ignored; a receipt before its message is attached on arrival",
      events: [
        { type: "agent_message_delivery", receipt: { message_id: "m1", state: "delivered" } },
        agentMessage({ message_id: "m1", text: "first" }),
        agentMessage({ message_id: "m1", text: "again" }),
        agentMessage({ text: "no id" }),
        agentMessage({ from: "not a peer", text: "malformed" }),
      ],
      entries: ["msg in first [delivered]", "msg in no id"],
      check: (t) => expect(t.deliveries.get("m1")?.state).toBe("delivered"),
    },
    {
      name: "a receipt after its message updates the newest entry with that id",
      events: [agentMessage({ message_id: "m1", text: "hi", direction: "out" }), { type: "agent_message_delivery", receipt: { message_id: "m1", state: "read" } }],
      entries: ["msg out hi [read]"],
    },
    {
      name: "notices and unknown events become entries",
      events: [{ type: "notice", level: "error", message: "disk full" }, { type: "mystery", x: 1 }, { no: "type" }, "not even an object"],
      entries: ["notice error disk full", "unknown mystery", "unknown unknown", "unknown unknown"],
    },
    {
      name: "session fields are set; stopped clears on agent_started, running and turn_started",
      events: [
        { type: "session_title", title: "Fix it" },
        { type: "session_model", model: "m2" },
        { type: "session_effort", effort: "high" },
        { type: "session_goal", goal: { objective: "ship" } },
        { type: "session_limit", wait: { until_ms: 5 } },
        { type: "reception_changed", paused: true },
        { type: "agent_stopped", reason: "crashed" },
      ],
      entries: [],
      check: (t) => {
        expect([t.title, t.model, t.effort, t.goal?.objective, t.stopped, t.receptionPaused]).toEqual(["Fix it", "m2", "high", "ship", "crashed", true]);
        expect(t.limitWait).toEqual({ until_ms: 5 });
        for (const clear of [{ type: "agent_started" }, { type: "state_changed", state: "running" }, turnStarted("t9")]) {
          expect(applyEvents(t, records([clear])).stopped).toBeNull();
        }
      },
    },
  ];
  for (const row of cases) {
    it(row.name, () => {
      const { timeline } = feed(row.events);
      expect(picture(timeline.entries)).toEqual(row.entries);
      row.check?.(timeline);
    });
  }

  it("item times: start kept, end taken when the item finishes", () => {
    const events = records([started("a", agentText("x")), textDelta("a", "y"), completed("a", agentText("xy"))], { startMs: 100, stepMs: 10 });
    const entry = reduceTimeline(start(), { type: "replay", events }).timeline.entries[0] as ItemEntry;
    expect([entry.startedAtMs, entry.endedAtMs, entry.streaming]).toEqual([100, 120, false]);
  });

  it("a turn's times: started at its start, ended at its end, kept across upserts", () => {
    const events = records([turnStarted("t"), turnCompleted("t"), turnCompleted("t")], { startMs: 0, stepMs: 500 });
    const turn = reduceTimeline(start(), { type: "replay", events }).timeline.entries[0];
    expect(turn).toMatchObject({ startedAtMs: 0, endedAtMs: 1000, status: "completed" });
  });
});

describe("a turn announced before its message", () => {
  it("files the message ahead of the turn, and later events still find every moved entry", () => {
    const { timeline } = feed([
      turnStarted("t1"),
      { type: "approval_requested", request: { id: "p" } },
      started("u1", userText("go"), "t1"),
      textDelta("u1", " on"),
      { type: "approval_resolved", approval_id: "p", decision_summary: "allowed" },
      started("c1", command("ls"), "t1"),
      turnFailed("t1", "interrupted"),
    ]);
    expect(picture(timeline.entries)).toEqual(["item u1 user_message streaming [\"go on\"]", "turn t1 failed interrupted", "approval p -> allowed", "item c1 command_exec streaming \"\""]);
    timeline.entries.forEach((entry, index) => {
      if (entry.kind === "item") expect(timeline.itemPos.get(entry.itemId)).toBe(index);
      if (entry.kind === "turn") expect(timeline.turnPos.get(entry.turnId)).toBe(index);
      if (entry.kind === "approval") expect(timeline.approvalPos.get(entry.request.id)).toBe(index);
    });
  });
});

describe("identity", () => {
  it("returns the same state when nothing changed, and keeps untouched entries", () => {
    const base = feed([started("a", agentText("x")), started("b", command("ls"))]);
    const cases: Array<[string, unknown[]]> = [
      ["delta for an unknown item", [textDelta("zzz", "x")]],
      ["session_commands", [{ type: "session_commands" }]],
      ["a duplicate message", []],
      ["a state that is already set", [{ type: "session_title", title: null }]],
    ];
    const withTitle = reduceTimeline(base, { type: "replay", events: records([{ type: "session_title", title: null }]) });
    for (const [name, events] of cases) {
      const from = name === "a state that is already set" ? withTitle : base;
      const next = reduceTimeline(from, { type: "replay", events: records(events) });
      expect(next, name).toBe(from);
    }
    const grown = reduceTimeline(base, { type: "replay", events: records([outputDelta("b", "out")]) });
    expect(grown.timeline.entries[0]).toBe(base.timeline.entries[0]);
    expect(grown.timeline.itemPos).toBe(base.timeline.itemPos);
  });

  it("an action's seq replaces the state's; without one the seq is kept", () => {
    const base = feed([started("a", agentText("x"))]);
    expect(reduceTimeline(base, { type: "replay", events: [], seq: 9 }).seq).toBe(9);
    expect(reduceTimeline(base, { type: "replay", events: records([textDelta("a", "y")]) }).seq).toBe(base.seq);
    expect(reduceTimeline(base, { type: "nonsense" } as never)).toBe(base);
  });

  it("records which entries a batch derived from and where they first differ", () => {
    const base = feed([userText("q"), started("a", agentText("x")), started("b", command("ls"))]);
    const next = reduceTimeline(base, { type: "replay", events: records([outputDelta("b", "1"), textDelta("a", "2")]) });
    expect(differenceFrom(next.timeline.entries, base.timeline.entries)).toBe(1);
  });
});

describe("snapshots", () => {
  const snapshot = (session: unknown, state: TimelineState, seq = 50) => reduceTimeline(state, { type: "snapshot", session, seq });

  it("keeps the keys and objects of unchanged items and rebuilds without turns", () => {
    const first = snapshot({ items: [item("a", userText("q")), item("b", agentText("answer"))], meta: { state: "idle", title: "T" } }, start());
    const withTurn = reduceTimeline(first, { type: "replay", events: records([turnStarted("t")]) });
    const again = snapshot({ items: [item("a", userText("q")), item("b", agentText("answer"), { streaming: false })], meta: { state: "idle", title: "T" } }, withTurn);
    expect(again.timeline.entries).toHaveLength(2);
    expect(again.timeline.entries[0]).toBe(first.timeline.entries[0]);
    expect(again.timeline.entries[1]).toBe(first.timeline.entries[1]);
    expect(again.timeline.turnPos.size).toBe(0);
    expect([again.timeline.sessionState, again.timeline.title]).toEqual(["idle", "T"]);
  });

  it("a changed item is replaced, keeping its key", () => {
    const first = snapshot({ items: [item("b", agentText("an"), { streaming: true })] }, start());
    const again = snapshot({ items: [item("b", agentText("answer"))] }, first);
    const [before, after] = [first.timeline.entries[0] as ItemEntry, again.timeline.entries[0] as ItemEntry];
    expect(after).not.toBe(before);
    expect(after.key).toBe(before.key);
    expect(after.streaming).toBe(false);
  });

  it("messages are placed by after_items, pending approvals come last, receipts merge", () => {
    const session = {
      items_before: 10,
      items: [item("a", userText("q")), { item_id: 5 }, item("b", agentText("r"))],
      messages: [
        { message: agentMessage({ text: "late", message_id: "m2" }), at_ms: 9 },
        { message: agentMessage({ text: "between" }), at_ms: 5, after_items: 12 },
        { message: agentMessage({ text: "first" }), at_ms: 1, after_items: 3 },
        { message: { type: "agent_message_delivery", receipt: { message_id: "m2", state: "read" } } },
        { message: { type: "reception_changed", paused: true } },
      ],
      pending: [{ id: "p1", subject: "run" }, { subject: "no id" }],
    };
    const { timeline } = snapshot(session, start());
    expect(picture(timeline.entries)).toEqual([
      "msg in first",
      'item a user_message ["q"]',
      "msg in between",
      'item b agent_message ["r"]',
      "msg in late [read]",
      "approval p1",
    ]);
    expect([timeline.itemsBefore, timeline.receptionPaused]).toEqual([10, true]);
    expect(timeline.entries.every((e) => e.key.startsWith("snap-"))).toBe(true);
  });

  it("keeps earlier history when the timeline had loaded further back (items and messages only)", () => {
    const old = snapshot({ items: [item("i1", userText("one")), item("i2", agentText("two"))] }, start());
    const withWork = reduceTimeline(old, {
      type: "replay",
      events: records([turnStarted("t"), { type: "notice", level: "info", message: "n" }, agentMessage({ text: "peer", at_ms: 1 }), started("i3", userText("three"))]),
    });
    expect(withWork.timeline.itemsBefore).toBe(0);
    const next = snapshot({ items_before: 2, items: [item("i3", userText("three")), item("i4", agentText("four"))] }, withWork);
    expect(picture(next.timeline.entries)).toEqual([
      'item i1 user_message ["one"]',
      'item i2 agent_message ["two"]',
      "msg in peer",
      'item i3 user_message ["three"]',
      'item i4 agent_message ["four"]',
    ]);
    expect([next.timeline.itemsBefore, next.timeline.pagedEntries]).toEqual([0, 3]);
    expect(next.timeline.itemPos.get("i4")).toBe(4);
  });

  it("drops the earlier entries when the snapshot's first item is not among them, instead of leaving a gap", () => {
    const old = snapshot({ items: [item("i1", userText("one")), item("i2", agentText("two"))] }, start());
    const next = snapshot({ items_before: 40, items: [item("i50", userText("fifty"))] }, old);
    expect(picture(next.timeline.entries)).toEqual(['item i50 user_message ["fifty"]']);
    expect([next.timeline.itemsBefore, next.timeline.pagedEntries]).toEqual([40, 0]);
  });

  it("meta fields: given ones replace, missing optional ones become null, no meta keeps everything", () => {
    const withFields = feed([{ type: "session_effort", effort: "low" }, { type: "session_goal", goal: { objective: "x" } }]);
    const noMeta = snapshot({ items: [] }, withFields);
    expect([noMeta.timeline.effort, noMeta.timeline.goal?.objective]).toEqual(["low", "x"]);
    const withMeta = snapshot({ items: [], meta: { state: "running", stopped_reason: "oom" } }, withFields);
    expect([withMeta.timeline.effort, withMeta.timeline.goal, withMeta.timeline.stopped, withMeta.timeline.sessionState]).toEqual([null, null, "oom", "running"]);
  });
});

describe("earlier pages", () => {
  const loaded = () =>
    reduceTimeline(start(), { type: "snapshot", session: { items_before: 4, items: [item("i4", userText("four")), item("i5", agentText("five"))] }, seq: 1 });

  it("merges a page in front and shifts every position", () => {
    const page = {
      before: 4,
      start: 1,
      items: [item("i1", userText("one")), { bad: true }, item("i3", agentText("three")), item("i4", userText("dup"))],
      messages: [{ message: agentMessage({ text: "m" }), after_items: 2 }, { message: agentMessage({ text: "end" }) }],
    };
    const { timeline } = reduceTimeline(loaded(), { type: "older", page });
    expect(picture(timeline.entries)).toEqual([
      'item i1 user_message ["one"]',
      "msg in m",
      'item i3 agent_message ["three"]',
      "msg in end",
      'item i4 user_message ["four"]',
      'item i5 agent_message ["five"]',
    ]);
    expect([timeline.itemsBefore, timeline.pagedEntries, timeline.itemPos.get("i5")]).toEqual([1, 4, 5]);
  });

  it("ignores a stale page", () => {
    const state = loaded();
    for (const page of [
      { before: 3, start: 0, items: [item("x", userText("x"))], messages: [] },
      { before: 4, start: 4, items: [item("x", userText("x"))], messages: [] },
      { before: 4, start: "0", items: [item("x", userText("x"))], messages: [] },
    ]) {
      expect(reduceTimeline(state, { type: "older", page: page as never })).toBe(state);
    }
  });
});

describe("cached form", () => {
  it("omits earlier pages, counting their items into itemsBefore", () => {
    const snap = reduceTimeline(start(), { type: "snapshot", session: { items_before: 3, items: [item("i3", userText("c"))] }, seq: 1 });
    const paged = reduceTimeline(snap, {
      type: "older",
      page: {
        before: 3,
        start: 0,
        items: [item("i0", userText("a")), item("i1", agentText("b")), item("i2", userText("c"))],
        messages: [{ message: agentMessage({ text: "m" }) }],
      },
    });
    const cached = toCachedTimeline(paged.timeline);
    expect(cached.entries.map((e) => (e as ItemEntry).itemId)).toEqual(["i3"]);
    expect(cached.itemsBefore).toBe(3);
    expect("effort" in cached).toBe(false);
  });

  it("without earlier pages: the live part with its positions, every other field kept", () => {
    const snap = reduceTimeline(start(), { type: "snapshot", session: { items_before: 2, items: [item("i2", userText("c")), item("i3", agentText("d"))] }, seq: 1 });
    const paged = reduceTimeline(snap, {
      type: "older",
      page: { before: 2, start: 0, items: [item("i0", userText("a")), item("i1", agentText("b"))], messages: [{ message: agentMessage({ text: "m" }) }] },
    }).timeline;
    const trimmed = withoutEarlierPages(paged);
    expect(picture(trimmed.entries)).toEqual(['item i2 user_message ["c"]', 'item i3 agent_message ["d"]']);
    expect([trimmed.itemsBefore, trimmed.pagedEntries, trimmed.itemPos.get("i3"), trimmed.itemPos.has("i0")]).toEqual([2, 0, 1, false]);
    expect({ ...trimmed, entries: null, itemPos: null, turnPos: null, approvalPos: null, itemsBefore: 0, pagedEntries: 0 }).toEqual({
      ...paged,
      entries: null,
      itemPos: null,
      turnPos: null,
      approvalPos: null,
      itemsBefore: 0,
      pagedEntries: 0,
    });
    expect(withoutEarlierPages(snap.timeline)).toBe(snap.timeline);
  });

  it("round-trips, keeping only well-formed entries", () => {
    const { timeline } = feed([userText("q"), started("a", agentText("x")), turnStarted("t"), { type: "session_effort", effort: null }].map((p, i) => (i === 0 ? started("u", p as never) : p)));
    const restored = fromCachedTimeline(JSON.parse(JSON.stringify(toCachedTimeline(timeline))));
    expect(picture(restored.entries)).toEqual(picture(timeline.entries));
    expect([...restored.itemPos]).toEqual([...timeline.itemPos]);
    expect("effort" in restored && restored.effort).toBeNull();
    const junk = fromCachedTimeline({
      entries: [{ kind: "item", key: "k1" }, { kind: "turn", key: "k2", turnId: "t" }, { kind: "bogus", key: "k3" }, "x", { kind: "notice", key: "k2" }],
      goal: { no: "objective" },
    });
    expect(picture(junk.entries)).toEqual(["turn t undefined"]);
    expect(junk.goal).toBeNull();
    expect(fromCachedTimeline("nonsense")).toEqual(emptyTimeline());
  });

  it("new keys after a restore continue after the largest kept key", () => {
    // Earlier pages dropped from the cache leave gaps: the count of kept entries is smaller than
    // the numbers their keys already use.
    const cached = {
      entries: [
        { kind: "item", key: "snap-40", itemId: "a", turn: null, payload: userText("q"), streaming: false },
        { kind: "item", key: "item-41", itemId: "b", turn: null, payload: agentText("r"), streaming: false },
      ],
      nextKey: 2,
    };
    const restored = fromCachedTimeline(cached);
    const next = applyEvents(restored, records([started("c", agentText("new")), { type: "notice", level: "info", message: "n" }]));
    const keys = next.entries.map((e) => e.key);
    expect(new Set(keys).size).toBe(keys.length);
    expect(keys.slice(2)).toEqual(["item-42", "notice-43"]);
  });
});
