// The 30-day usage summary: the window asked of every machine, the answers merged into one bucket
// per local day, the agents' colour slots, the series a chart grouping draws, and the figures'
// words. The machines' gateways count; the page only merges and groups.

import { formatDollars, formatTokens } from "../../shared/figures";
import { isObject } from "../../shared/fields";
import { breakdownFromRow, CATEGORIES, sumBreakdowns, type TokenBreakdown } from "../../model/usage/breakdown";

export const SUMMARY_DAYS = 30;
/** Colour slots of their own; every later agent shares the "other" colour. */
export const SERIES_SLOTS = 5;

export type SummaryRange = { fromMs: number; toMs: number; offsetMin: number };

/** Local midnight 29 days before today, to a minute after now, with the local offset (east positive). */
export function usageSummaryRange(now: number): SummaryRange {
  const d = new Date(now);
  const from = new Date(d.getFullYear(), d.getMonth(), d.getDate() - (SUMMARY_DAYS - 1));
  return { fromMs: from.getTime(), toMs: now + 60_000, offsetMin: -d.getTimezoneOffset() };
}

/** The start of each local day of the window, by calendar so that daylight-saving days stay aligned. */
export function dayStarts(fromMs: number): number[] {
  const d = new Date(fromMs);
  return Array.from({ length: SUMMARY_DAYS }, (_, i) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + i).getTime());
}

/** `model` is undefined when the answer was grouped without models, null when the agent set none. */
export type UsageRow = {
  dayMs: number;
  agentId: string;
  model: string | null | undefined;
  tokens: number;
  costUsd: number | null;
  costIsEstimate: boolean;
  breakdown: TokenBreakdown;
};

export type SummaryAnswer = { rows: UsageRow[]; coveredAgents: string[] };

const MAX_ROWS = 20_000;

const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0);

/** A `usage.summary` answer; rows without a day are dropped, one bad row never drops the others. */
export function summaryAnswerOf(data: unknown): SummaryAnswer | null {
  if (!isObject(data)) return null;
  const rows: UsageRow[] = [];
  for (const row of Array.isArray(data.rows) ? data.rows.slice(0, MAX_ROWS) : []) {
    if (!isObject(row) || typeof row.day_ms !== "number" || !Number.isFinite(row.day_ms)) continue;
    const model = !("model" in row) ? undefined : typeof row.model === "string" ? row.model : null;
    const cost = row.cost_usd;
    rows.push({
      dayMs: row.day_ms,
      agentId: typeof row.agent_id === "string" ? row.agent_id : "",
      model,
      tokens: count(row.tokens),
      costUsd: typeof cost === "number" && Number.isFinite(cost) && cost >= 0 ? cost : null,
      costIsEstimate: row.cost_is_estimate === true,
      breakdown: breakdownFromRow(row),
    });
  }
  const covered = Array.isArray(data.covered_agents) ? data.covered_agents.filter((a): a is string => typeof a === "string") : [];
  return { rows, coveredAgents: covered };
}

/** The day+agent answer stands in for a failed model answer, with its models removed. */
export function withoutModels(answer: SummaryAnswer): SummaryAnswer {
  return { ...answer, rows: answer.rows.map((r) => ({ ...r, model: undefined })) };
}

export type ModelRef = { agentId: string; model: string | null | undefined };

export function modelKey({ agentId, model }: ModelRef): string {
  return JSON.stringify([agentId, model === undefined ? 0 : model === null ? 1 : model]);
}

export function modelRefOf(key: string): ModelRef {
  const parsed: unknown = JSON.parse(key);
  if (!Array.isArray(parsed) || typeof parsed[0] !== "string") return { agentId: "", model: undefined };
  const m: unknown = parsed[1];
  return { agentId: parsed[0], model: typeof m === "string" ? m : m === 1 ? null : undefined };
}

export type DayBucket = {
  dayMs: number;
  byAgent: Map<string, number>;
  total: number;
  usage: TokenBreakdown;
  byAgentUsage: Map<string, TokenBreakdown>;
  byModelUsage: Map<string, TokenBreakdown>;
};

export type Buckets = {
  days: DayBucket[];
  agentTotals: Array<{ agentId: string; tokens: number }>;
  grandTotal: number;
  cost: { usd: number; estimated: boolean } | null;
};

function push<K, V>(map: Map<K, V[]>, key: K, value: V) {
  const list = map.get(key);
  if (list === undefined) map.set(key, [value]);
  else list.push(value);
}

const sumMap = <K>(map: Map<K, TokenBreakdown[]>) => new Map([...map].map(([k, list]) => [k, sumBreakdowns(list)] as const));

export function usageBuckets(answers: readonly SummaryAnswer[], fromMs: number): Buckets {
  const starts = dayStarts(fromMs);
  const index = new Map(starts.map((ms, i) => [ms, i]));
  const collected = starts.map(() => ({ rows: [] as TokenBreakdown[], byAgent: new Map<string, number>(), agent: new Map<string, TokenBreakdown[]>(), model: new Map<string, TokenBreakdown[]>(), total: 0 }));
  let costSum = 0;
  let anyCost = false;
  let estimated = false;
  for (const answer of answers) {
    for (const row of answer.rows) {
      const at = index.get(row.dayMs);
      if (at === undefined) continue;
      const day = collected[at];
      if (day === undefined) continue;
      day.byAgent.set(row.agentId, (day.byAgent.get(row.agentId) ?? 0) + row.tokens);
      day.total += row.tokens;
      day.rows.push(row.breakdown);
      push(day.agent, row.agentId, row.breakdown);
      push(day.model, modelKey(row), row.breakdown);
      if (row.costUsd !== null) {
        anyCost = true;
        costSum += row.costUsd;
        if (row.costIsEstimate) estimated = true;
      }
    }
  }
  const days: DayBucket[] = collected.map((c, i) => ({
    dayMs: starts[i] as number,
    byAgent: c.byAgent,
    total: c.total,
    usage: sumBreakdowns(c.rows),
    byAgentUsage: sumMap(c.agent),
    byModelUsage: sumMap(c.model),
  }));
  const totals = new Map<string, number>();
  for (const day of days) for (const [agent, tokens] of day.byAgent) totals.set(agent, (totals.get(agent) ?? 0) + tokens);
  const agentTotals = [...totals].map(([agentId, tokens]) => ({ agentId, tokens })).sort((a, b) => b.tokens - a.tokens);
  return {
    days,
    agentTotals,
    grandTotal: agentTotals.reduce((n, a) => n + a.tokens, 0),
    cost: anyCost ? { usd: costSum, estimated } : null,
  };
}

/** The header's cost: "~" in front when some of it is the agents' own estimate. */
export function costText(cost: { usd: number; estimated: boolean }): string {
  return `${cost.estimated ? "~" : ""}${formatDollars(cost.usd)}`;
}

/** Agent id → colour slot 0..4 of its own, or 5 for the shared "other" colour. */
export function agentSlots(agentIds: readonly string[], preferredOrder: readonly string[]): Map<string, number> {
  const order = [...new Set(preferredOrder)];
  const place = (id: string) => {
    const at = order.indexOf(id);
    return at < 0 ? Infinity : at;
  };
  const sorted = [...new Set(agentIds)].sort((a, b) => place(a) - place(b) || (a < b ? -1 : a > b ? 1 : 0));
  const slots = new Map<string, number>();
  const taken = new Set<number>();
  for (const id of sorted) {
    const p = place(id);
    if (p < SERIES_SLOTS) {
      slots.set(id, p);
      taken.add(p);
    }
  }
  for (const id of sorted) {
    if (slots.has(id)) continue;
    let slot = 0;
    while (slot < SERIES_SLOTS && taken.has(slot)) slot++;
    slots.set(id, slot);
    if (slot < SERIES_SLOTS) taken.add(slot);
  }
  // The map keeps the sorted order: the agent series are drawn in it.
  return new Map(sorted.map((id) => [id, slots.get(id) as number]));
}

export const seriesColour = (slot: number): string => (slot < SERIES_SLOTS ? `var(--cx-series-${slot + 1})` : "var(--cx-series-other)");

/** The largest power of ten not above the value, times the first of 1, 2, 2.5, 5, 10 that reaches it. */
export function niceTop(value: number): number {
  if (!(value > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(value));
  for (const step of [1, 2, 2.5, 5, 10]) if (step * p >= value) return step * p;
  return 10 * p;
}

/** `formatTokens` without trailing zeros: "1.5M", "2k". */
export function compactTokens(n: number): string {
  return formatTokens(n).replace(/^(-?\d+)\.(\d*?)0+([a-zA-Z]*)$/, (_, whole: string, rest: string, unit: string) => (rest === "" ? `${whole}${unit}` : `${whole}.${rest}${unit}`));
}

/** The scale's money: whole dollars from 10, else at most two decimals. */
export function axisMoney(x: number): string {
  if (x >= 10) return `$${Math.round(x)}`;
  return `$${Number(x.toFixed(2))}`;
}

export type Show = "tokens" | "cost";
export type Grouping = "model" | "agent" | "type";

export type Series = {
  key: string;
  name: string;
  colour: string;
  /** Undefined for a model series of an answer grouped without models. */
  model?: string | null;
  /** The series' value on each day. */
  values: number[];
  total: number;
  /** The window's total as reported, null when never reported. */
  reported: number | null;
};

export type Names = { agent: (id: string) => string; model: (ref: ModelRef) => string };

const amountOf = (b: TokenBreakdown | undefined, show: Show): number | null => (b === undefined ? null : show === "tokens" ? b.total.tokens : b.total.cost);

function seriesOf(key: string, name: string, colour: string, days: readonly DayBucket[], pick: (day: DayBucket) => number | null): Series {
  const raw = days.map(pick);
  const values = raw.map((v) => v ?? 0);
  const known = raw.filter((v): v is number => v !== null);
  return { key, name, colour, values, total: values.reduce((n, v) => n + v, 0), reported: known.length === 0 ? null : known.reduce((n, v) => n + v, 0) };
}

export const OTHER_KEY = "other";

export type ModelRanking = { top: string[]; rest: string[] };

/** The models with a value above 0 over the window, largest first, split after the fifth. */
export function rankModels(days: readonly DayBucket[], show: Show): ModelRanking {
  const totals = new Map<string, number>();
  for (const day of days) for (const [key, b] of day.byModelUsage) totals.set(key, (totals.get(key) ?? 0) + (amountOf(b, show) ?? 0));
  const ranked = [...totals].filter(([, v]) => v > 0).sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).map(([k]) => k);
  return { top: ranked.slice(0, SERIES_SLOTS), rest: ranked.slice(SERIES_SLOTS) };
}

export function chartSeries(days: readonly DayBucket[], grouping: Grouping, show: Show, slots: ReadonlyMap<string, number>, names: Names): Series[] {
  if (grouping === "type") {
    const kinds = [...CATEGORIES.map((c) => ({ key: c.key, label: c.label, colour: `var(--cx-series-${c.series})` })), { key: "unattributed" as const, label: "Unattributed", colour: "var(--cx-series-other)" }];
    return kinds.map((k) => seriesOf(k.key, k.label, k.colour, days, (day) => day.usage.chart[k.key]));
  }
  if (grouping === "agent") {
    return [...slots].map(([agent, slot]) => seriesOf(agent, names.agent(agent), seriesColour(slot), days, (day) => amountOf(day.byAgentUsage.get(agent), show)));
  }
  const { top, rest } = rankModels(days, show);
  const series: Series[] = top.map((key, rank) => {
    const ref = modelRefOf(key);
    return { ...seriesOf(key, names.model(ref), seriesColour(rank), days, (day) => amountOf(day.byModelUsage.get(key), show)), model: ref.model };
  });
  if (rest.length > 0) {
    series.push(
      seriesOf(OTHER_KEY, "Other models", seriesColour(SERIES_SLOTS), days, (day) => {
        const known = rest.map((key) => amountOf(day.byModelUsage.get(key), show)).filter((v): v is number => v !== null);
        return known.length === 0 ? null : known.reduce((n, v) => n + v, 0);
      }),
    );
  }
  return series;
}

export type Segment = { key: string; colour: string; y: number; height: number; top: boolean };

export const CHART_HEIGHT = 198;
export const PLOT_LEFT = 40;
export const PLOT_TOP = 8;
export const PLOT_HEIGHT = 168;
const BASELINE = PLOT_TOP + PLOT_HEIGHT;
const GAP = 2;
const MIN_SEGMENT = 1;

export function chartGeometry(width: number) {
  const slot = Math.max(0, width - PLOT_LEFT) / SUMMARY_DAYS;
  const bar = Math.min(18, Math.max(2, slot * 0.62));
  return { slot, bar, slotX: (i: number) => PLOT_LEFT + i * slot, barX: (i: number) => PLOT_LEFT + i * slot + (slot - bar) / 2 };
}

export const valueY = (value: number, top: number): number => BASELINE - (value / top) * PLOT_HEIGHT;

/** A day's segments, bottom up in series order, each at least a pixel, with a gap between them. */
export function daySegments(series: readonly Series[], day: number, top: number): Segment[] {
  const present = series.filter((s) => (s.values[day] ?? 0) > 0);
  const out: Segment[] = [];
  let bottom = BASELINE;
  present.forEach((s, i) => {
    const height = Math.max(MIN_SEGMENT, ((s.values[day] ?? 0) / top) * PLOT_HEIGHT);
    const y = bottom - height;
    out.push({ key: s.key, colour: s.colour, y, height, top: i === present.length - 1 });
    bottom = y - GAP;
  });
  return out;
}

/** The bar's outline: square corners, the top ones rounded on the topmost segment. */
export function segmentPath(x: number, width: number, seg: Segment): string {
  const r = seg.top ? Math.min(3, width / 2, seg.height) : 0;
  const { y, height } = seg;
  const bottom = y + height;
  if (r <= 0) return `M${x},${bottom}V${y}H${x + width}V${bottom}Z`;
  return `M${x},${bottom}V${y + r}Q${x},${y} ${x + r},${y}H${x + width - r}Q${x + width},${y} ${x + width},${y + r}V${bottom}Z`;
}

/** Which days carry a label: every seventh counted back from the last. */
export function labelledDays(): number[] {
  const out: number[] = [];
  for (let i = SUMMARY_DAYS - 1; i >= 0; i -= 7) out.unshift(i);
  return out;
}

export const shortDay = (ms: number): string => new Date(ms).toLocaleDateString(undefined, { month: "short", day: "numeric" });
export const longDay = (ms: number): string => new Date(ms).toLocaleDateString(undefined, { weekday: "short", month: "short", day: "numeric" });

/** The day slot's accessible name. */
export function dayLabel(day: DayBucket): string {
  const cost = day.usage.total.cost;
  const money = cost === null ? "cost unavailable" : `${cost.toLocaleString(undefined, { maximumFractionDigits: 10 })} USD`;
  return `${longDay(day.dayMs)}: ${day.total.toLocaleString()} tokens, ${money}`;
}
