import { describe, expect, it } from "vitest";
import { summaryNotes, type HostSummaryState } from "./notes";
import {
  agentSlots,
  axisMoney,
  chartSeries,
  compactTokens,
  costText,
  dayStarts,
  daySegments,
  modelKey,
  modelRefOf,
  niceTop,
  summaryAnswerOf,
  usageBuckets,
  usageSummaryRange,
  withoutModels,
  type Names,
} from "./summary";

// A Wednesday afternoon in March, local time.
const NOW = new Date(2026, 2, 18, 15, 30).getTime();
const { fromMs } = usageSummaryRange(NOW);
const day = (i: number) => dayStarts(fromMs)[i] as number;
const names: Names = { agent: (id) => id.toUpperCase(), model: ({ agentId, model }) => (model == null ? agentId : model) };

describe("the window", () => {
  it("covers 30 local days from midnight, today included", () => {
    const range = usageSummaryRange(NOW);
    expect(new Date(range.fromMs)).toEqual(new Date(2026, 1, 17));
    expect(range.toMs).toBe(NOW + 60_000);
    expect(range.offsetMin).toBe(-new Date(NOW).getTimezoneOffset());
    const starts = dayStarts(range.fromMs);
    expect(starts).toHaveLength(30);
    expect(new Date(starts[29] as number)).toEqual(new Date(2026, 2, 18));
    // Every start is a local midnight, across a daylight-saving change too.
    expect(starts.every((ms) => new Date(ms).getHours() === 0 && new Date(ms).getMinutes() === 0)).toBe(true);
  });
});

describe("reading answers", () => {
  it("drops rows without a day, and keeps absent, null and named models apart", () => {
    const answer = summaryAnswerOf({
      rows: [
        { day_ms: day(0), agent_id: "a", model: "m1", tokens: 10 },
        { day_ms: day(0), agent_id: "a", model: null, tokens: 5 },
        { day_ms: day(0), agent_id: "a", tokens: 2 },
        { agent_id: "a", tokens: 99 },
        "junk",
        { day_ms: day(1), tokens: -3, cost_usd: "1" },
      ],
      covered_agents: ["a", 4],
    });
    expect(answer?.rows.map((r) => [r.agentId, r.model, r.tokens, r.costUsd])).toEqual([
      ["a", "m1", 10, null],
      ["a", null, 5, null],
      ["a", undefined, 2, null],
      ["", undefined, 0, null],
    ]);
    expect(answer?.coveredAgents).toEqual(["a"]);
    expect(summaryAnswerOf(null)).toBeNull();
    for (const model of ["m1", null, undefined]) expect(modelRefOf(modelKey({ agentId: "a\u0000b", model }))).toEqual({ agentId: "a\u0000b", model });
  });
});

describe("usageBuckets", () => {
  const answer = summaryAnswerOf({
    rows: [
      { day_ms: day(0), agent_id: "a", model: "m1", tokens: 100, cost_usd: 0.5, cost_is_estimate: true },
      { day_ms: day(0), agent_id: "b", model: "m2", tokens: 300, cost_usd: 0.25 },
      { day_ms: day(29), agent_id: "a", model: "m1", tokens: 50 },
      { day_ms: day(29) + 1, agent_id: "a", model: "m1", tokens: 7000 },
      { day_ms: fromMs - 86_400_000, agent_id: "a", tokens: 7000, cost_usd: 9 },
    ],
  });
  const second = summaryAnswerOf({ rows: [{ day_ms: day(0), agent_id: "a", model: "m1", tokens: 1 }] });

  it("adds rows of every machine into their day, ignores the rest, and totals per agent", () => {
    const b = usageBuckets([answer!, second!], fromMs);
    expect(b.days).toHaveLength(30);
    expect(b.days[0]?.total).toBe(401);
    expect([...(b.days[0]?.byAgent ?? [])]).toEqual([
      ["a", 101],
      ["b", 300],
    ]);
    expect(b.days[0]?.byModelUsage.get(modelKey({ agentId: "a", model: "m1" }))?.total.tokens).toBe(101);
    expect(b.days[29]?.total).toBe(50);
    expect(b.agentTotals).toEqual([
      { agentId: "b", tokens: 300 },
      { agentId: "a", tokens: 151 },
    ]);
    expect(b.grandTotal).toBe(451);
    expect(b.cost).toEqual({ usd: 0.75, estimated: true });
    expect(costText(b.cost!)).toBe("~$0.75");
  });

  it("has no cost when no row reports one, and tiny costs keep four decimals", () => {
    expect(usageBuckets([second!], fromMs).cost).toBeNull();
    expect(costText({ usd: 0.004, estimated: false })).toBe("$0.0040");
  });

  it("draws a day+agent answer grouped by model as agents, with the model field marked missing", () => {
    const b = usageBuckets([withoutModels(answer!)], fromMs);
    const series = chartSeries(b.days, "model", "tokens", agentSlots(["a", "b"], []), names);
    expect(series.map((s) => [s.name, s.model, s.total])).toEqual([
      ["b", undefined, 300],
      ["a", undefined, 150],
    ]);
  });
});

describe("agentSlots", () => {
  it.each([
    { name: "preferred places below 5 keep their slot", ids: ["x", "b", "a"], order: ["a", "zz", "b"], want: [["a", 0], ["b", 2], ["x", 1]] },
    {
      name: "the sixth agent and later share the other colour",
      ids: ["f", "e", "d", "c", "b", "a", "g"],
      order: [],
      want: [["a", 0], ["b", 1], ["c", 2], ["d", 3], ["e", 4], ["f", 5], ["g", 5]],
    },
    { name: "a place beyond 5 takes the lowest free slot", ids: ["p6", "p0"], order: ["p0", "1", "2", "3", "4", "5", "p6"], want: [["p0", 0], ["p6", 1]] },
  ])("$name", ({ ids, order, want }) => {
    expect([...agentSlots(ids, order)]).toEqual(want);
  });
});

describe("chart series", () => {
  const rows = ["m1", "m2", "m3", "m4", "m5", "m6", "m7"].map((m, i) => ({ day_ms: day(3), agent_id: "a", model: m, tokens: (i + 1) * 10, cost_usd: i === 0 ? 1 : undefined }));
  const b = usageBuckets([summaryAnswerOf({ rows })!], fromMs);

  it("by model: the top five by value and the rest as other models", () => {
    const series = chartSeries(b.days, "model", "tokens", new Map(), names);
    expect(series.map((s) => [s.name, s.total, s.colour])).toEqual([
      ["m7", 70, "var(--cx-series-1)"],
      ["m6", 60, "var(--cx-series-2)"],
      ["m5", 50, "var(--cx-series-3)"],
      ["m4", 40, "var(--cx-series-4)"],
      ["m3", 30, "var(--cx-series-5)"],
      ["Other models", 30, "var(--cx-series-other)"],
    ]);
  });

  it("by cost: only what has a cost, unknown costs drawn as 0", () => {
    const series = chartSeries(b.days, "model", "cost", new Map(), names);
    expect(series.map((s) => [s.name, s.total])).toEqual([["m1", 1]]);
    const agents = chartSeries(b.days, "agent", "cost", agentSlots(["a"], []), names);
    expect(agents.map((s) => [s.name, s.total, s.reported])).toEqual([["A", 1, 1]]);
  });

  it("by token type: the four kinds and the unattributed rest", () => {
    const series = chartSeries(b.days, "type", "tokens", new Map(), names);
    expect(series.map((s) => [s.key, s.total])).toEqual([
      ["input", 0],
      ["cache_read", 0],
      ["cache_write", 0],
      ["output", 0],
      ["unattributed", 280],
    ]);
  });

  it("stacks a day's segments bottom up with gaps, each at least a pixel, the top one rounded", () => {
    const series = chartSeries(b.days, "model", "tokens", new Map(), names);
    const segments = daySegments(series, 3, 300);
    expect(segments.map((s) => s.key)).toEqual(series.map((s) => s.key));
    expect(segments[0]?.y).toBeCloseTo(176 - (70 / 300) * 168);
    expect(segments[1]?.y).toBeCloseTo((segments[0]?.y ?? 0) - 2 - (60 / 300) * 168);
    expect(segments.map((s) => s.top)).toEqual([false, false, false, false, false, true]);
    expect(daySegments(series, 3, 1e9).every((s) => s.height === 1)).toBe(true);
    expect(daySegments(series, 4, 300)).toEqual([]);
  });
});

describe("scale words", () => {
  it.each([
    [0, 1],
    [-5, 1],
    [1, 1],
    [7, 10],
    [12, 20],
    [2100, 2500],
    [2500, 2500],
    [2600, 5000],
    [0.03, 0.05],
  ])("niceTop(%s) = %s", (value, want) => {
    expect(niceTop(value)).toBeCloseTo(want);
  });

  it.each([
    [1_500_000, "1.5M"],
    [2000, "2k"],
    [2_000_000, "2M"],
    [1250, "1.3k"],
    [999, "999"],
    [25_000_000, "25M"],
  ])("compactTokens(%s) = %s", (n, want) => {
    expect(compactTokens(n)).toBe(want);
  });

  it.each([
    [12.4, "$12"],
    [2.5, "$2.5"],
    [0.125, "$0.13"],
    [0, "$0"],
  ])("axisMoney(%s) = %s", (x, want) => {
    expect(axisMoney(x)).toBe(want);
  });
});

describe("summaryNotes", () => {
  const host = (label: string, extra: Partial<HostSummaryState>): HostSummaryState => ({ label, connected: true, hasAnswer: true, error: null, fetchedAtMs: NOW - 10 * 60_000, ...extra });
  it("names what the figures leave out", () => {
    const notes = summaryNotes({
      hosts: [
        host("Fine", {}),
        host("Loading", { hasAnswer: false }),
        host("Old gw", { hasAnswer: false, error: { type: "rpc", code: -32601, message: "method not found" } }),
        host("Broken", { hasAnswer: false, error: { type: "rpc", code: -32000, message: "disk full" } }),
        host("Gone", { hasAnswer: false, connected: false }),
        host("Laptop", { connected: false }),
        host("Flaky", { error: "timed out" }),
      ],
      agentsInUse: ["a", "x", "y", "x", ""],
      covered: new Set(["a"]),
      agentName: (id) => id.toUpperCase(),
      now: NOW,
    });
    expect(notes).toEqual([
      "Not included: Old gw — its gateway predates usage history — update it.",
      "Not included: Broken — disk full.",
      "Not included: Gone — offline.",
      "Laptop — offline; counted as of 10 min ago.",
      "Flaky — timed out; counted as of 10 min ago.",
      "Not counted: X, Y — they don't report token usage to the gateway.",
    ]);
    expect(summaryNotes({ hosts: [], agentsInUse: ["z"], covered: new Set(), agentName: () => "Zed", now: NOW })).toEqual([
      "Not counted: Zed — it doesn't report token usage to the gateway.",
    ]);
  });
});
