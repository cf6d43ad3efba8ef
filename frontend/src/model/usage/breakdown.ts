// Tokens and estimated cost split by kind (uncached input, cache read, cache write, output), with
// what the reported total holds beyond them. A figure that is missing or malformed is unknown,
// never 0; the table says so.

export const CATEGORIES = [
  { key: "input", label: "Uncached input", series: 1 },
  { key: "cache_read", label: "Cache read", series: 2 },
  { key: "cache_write", label: "Cache write", series: 3 },
  { key: "output", label: "Output", series: 4 },
] as const;

export type CategoryKey = (typeof CATEGORIES)[number]["key"];
export type Amount = { tokens: number | null; cost: number | null };

export type TokenBreakdown = {
  categories: Record<CategoryKey, Amount>;
  total: Amount;
  unattributed: Amount;
  reasoning: number | null;
  complete: boolean;
  tokenOvercount: boolean;
  costOvercount: boolean;
  chart: Record<CategoryKey | "unattributed", number>;
};

type Fields = Record<string, unknown>;

/** A figure counts only when it is a finite number of at least 0. */
export function figure(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
}

const COST_EPSILON = 1e-9;

function build(categories: Record<CategoryKey, Amount>, total: Amount, reasoning: number | null, complete: boolean): TokenBreakdown {
  const amounts = CATEGORIES.map((c) => categories[c.key]);
  const sum = (pick: (a: Amount) => number | null) => amounts.reduce((n, a) => n + (pick(a) ?? 0), 0);
  const tokenSum = sum((a) => a.tokens);
  const costSum = sum((a) => a.cost);
  const tokenOvercount = total.tokens !== null && tokenSum > total.tokens;
  const costOvercount = total.cost !== null && costSum > total.cost + COST_EPSILON;
  const unattributed: Amount = {
    tokens: total.tokens === null ? null : Math.max(0, total.tokens - tokenSum),
    cost: total.cost === null ? null : total.cost - costSum < COST_EPSILON ? 0 : total.cost - costSum,
  };
  const chart = {
    input: tokenOvercount ? 0 : (categories.input.tokens ?? 0),
    cache_read: tokenOvercount ? 0 : (categories.cache_read.tokens ?? 0),
    cache_write: tokenOvercount ? 0 : (categories.cache_write.tokens ?? 0),
    output: tokenOvercount ? 0 : (categories.output.tokens ?? 0),
    unattributed: tokenOvercount ? (total.tokens ?? 0) : (unattributed.tokens ?? 0),
  };
  return { categories, total, unattributed, reasoning, complete, tokenOvercount, costOvercount, chart };
}

/** A chat's usage record. */
export function breakdownFromUsage(usage: unknown): TokenBreakdown {
  const u = (typeof usage === "object" && usage !== null ? usage : {}) as Fields;
  const costs = (typeof u.token_costs === "object" && u.token_costs !== null ? u.token_costs : {}) as Fields;
  const categories = Object.fromEntries(
    CATEGORIES.map((c) => [c.key, { tokens: figure(u[`${c.key}_tokens`]), cost: figure(costs[c.key]) }]),
  ) as Record<CategoryKey, Amount>;
  const total = { tokens: figure(u.total_tokens), cost: figure(u.cost_usd) };
  let complete: boolean;
  if (typeof u.token_breakdown_complete === "boolean") complete = u.token_breakdown_complete;
  else {
    const all = CATEGORIES.map((c) => categories[c.key].tokens);
    complete = all.every((t) => t !== null) && total.tokens !== null && all.reduce<number>((n, t) => n + (t ?? 0), 0) === total.tokens;
  }
  return build(categories, total, figure(u.reasoning_tokens), complete);
}

/** A row of the options screen's usage summary. */
export function breakdownFromRow(row: unknown): TokenBreakdown {
  const r = (typeof row === "object" && row !== null ? row : {}) as Fields;
  const costs = (typeof r.token_costs === "object" && r.token_costs !== null ? r.token_costs : {}) as Fields;
  const reported = Array.isArray(r.token_kinds_reported) ? r.token_kinds_reported : null;
  const rowComplete = r.token_breakdown_complete === true;
  const categories = Object.fromEntries(
    CATEGORIES.map((c) => {
      const value = figure(r[c.key]);
      const known = (reported !== null ? reported.includes(c.key) : rowComplete) || (value !== null && value > 0);
      return [c.key, { tokens: known ? value : null, cost: figure(costs[c.key]) }];
    }),
  ) as Record<CategoryKey, Amount>;
  return build(categories, { tokens: figure(r.tokens), cost: figure(r.cost_usd) }, figure(r.reasoning_tokens), rowComplete);
}

const addKnown = (values: Array<number | null>): number | null =>
  values.every((v) => v === null) ? null : values.reduce<number>((n, v) => n + (v ?? 0), 0);

export function sumBreakdowns(list: readonly TokenBreakdown[]): TokenBreakdown {
  const categories = Object.fromEntries(
    CATEGORIES.map((c) => [c.key, { tokens: addKnown(list.map((b) => b.categories[c.key].tokens)), cost: addKnown(list.map((b) => b.categories[c.key].cost)) }]),
  ) as Record<CategoryKey, Amount>;
  const chart = { input: 0, cache_read: 0, cache_write: 0, output: 0, unattributed: 0 };
  for (const b of list) for (const key of Object.keys(chart) as Array<keyof typeof chart>) chart[key] += b.chart[key];
  return {
    categories,
    total: { tokens: addKnown(list.map((b) => b.total.tokens)), cost: addKnown(list.map((b) => b.total.cost)) },
    unattributed: { tokens: addKnown(list.map((b) => b.unattributed.tokens)), cost: addKnown(list.map((b) => b.unattributed.cost)) },
    reasoning: addKnown(list.map((b) => b.reasoning)),
    complete: list.length > 0 && list.every((b) => b.complete),
    tokenOvercount: list.some((b) => b.tokenOvercount),
    costOvercount: list.some((b) => b.costOvercount),
    chart,
  };
}

/** The table's layout decisions and notes. */
export function tableShape(b: TokenBreakdown) {
  const anyCategoryCost = CATEGORIES.some((c) => b.categories[c.key].cost !== null);
  const costColumn = anyCategoryCost || b.total.cost !== null;
  const splitCosts = anyCategoryCost;
  const residual = (b.unattributed.tokens ?? 0) > 0 || (splitCosts && (b.unattributed.cost ?? 0) > 0);
  const notes: string[] = [];
  if (!b.complete && b.total.tokens !== null) notes.push("Breakdown where reported; — means unavailable.");
  const what = b.tokenOvercount && b.costOvercount ? "token and cost totals" : b.tokenOvercount ? "token total" : b.costOvercount ? "cost total" : null;
  if (what !== null) notes.push(`Reported categories exceed the ${what}. Totals are shown as reported.`);
  return { costColumn, splitCosts, residual, notes };
}
