import { describe, expect, it } from "vitest";
import { breakdownFromRow, breakdownFromUsage, sumBreakdowns, tableShape } from "./breakdown";

describe("a chat's token breakdown", () => {
  it("with only a total: every category unknown, the whole total unattributed", () => {
    const b = breakdownFromUsage({ total_tokens: 5000, cost_usd: 0.25 });
    expect(b.categories.input).toEqual({ tokens: null, cost: null });
    expect(b.unattributed).toEqual({ tokens: 5000, cost: 0.25 });
    expect(b.complete).toBe(false);
    expect(tableShape(b)).toEqual({ costColumn: true, splitCosts: false, residual: true, notes: ["Breakdown where reported; — means unavailable."] });
  });

  it("categories that exceed the total chart as zero with the total unattributed, and say so", () => {
    const b = breakdownFromUsage({ input_tokens: 800, output_tokens: 400, total_tokens: 1000, token_costs: { input: 0.5 }, cost_usd: 0.4 });
    expect(b.tokenOvercount).toBe(true);
    expect(b.costOvercount).toBe(true);
    expect(b.chart).toEqual({ input: 0, cache_read: 0, cache_write: 0, output: 0, unattributed: 1000 });
    expect(tableShape(b).notes).toContain("Reported categories exceed the token and cost totals. Totals are shown as reported.");
  });

  it.each([
    { name: "every category adding up to the total", usage: { input_tokens: 1, cache_read_tokens: 2, cache_write_tokens: 3, output_tokens: 4, total_tokens: 10 }, complete: true },
    { name: "one category missing", usage: { input_tokens: 1, cache_read_tokens: 2, output_tokens: 7, total_tokens: 10 }, complete: false },
    { name: "the flag wins", usage: { input_tokens: 1, total_tokens: 10, token_breakdown_complete: true }, complete: true },
  ])("is complete with $name: $complete", ({ usage, complete }) => {
    expect(breakdownFromUsage(usage).complete).toBe(complete);
  });

  it.each([
    { value: -5, known: false },
    { value: Number.NaN, known: false },
    { value: "12", known: false },
    { value: 0, known: true },
  ])("a figure of $value is known: $known", ({ value, known }) => {
    expect(breakdownFromUsage({ input_tokens: value }).categories.input.tokens !== null).toBe(known);
  });

  it("costs under a tiny epsilon leave no unattributed cost", () => {
    const b = breakdownFromUsage({ token_costs: { input: 0.1, output: 0.2 }, cost_usd: 0.30000000000000004 });
    expect(b.unattributed.cost).toBe(0);
    expect(b.costOvercount).toBe(false);
  });
});

describe("usage-summary rows and sums", () => {
  it("a row knows a category when it is listed as reported, or when above 0", () => {
    const b = breakdownFromRow({ input: 0, output: 0, cache_read: 5, token_kinds_reported: ["input"], tokens: 5 });
    expect([b.categories.input.tokens, b.categories.output.tokens, b.categories.cache_read.tokens]).toEqual([0, null, 5]);
    expect(b.complete).toBe(false);
  });

  it("sums keep unknown only where every part is unknown", () => {
    const a = breakdownFromUsage({ input_tokens: 10, total_tokens: 10, token_breakdown_complete: true });
    const c = breakdownFromUsage({ output_tokens: 5, total_tokens: 9 });
    const s = sumBreakdowns([a, c]);
    expect(s.categories.input.tokens).toBe(10);
    expect(s.categories.cache_write.tokens).toBeNull();
    expect(s.total.tokens).toBe(19);
    expect(s.complete).toBe(false);
    expect(sumBreakdowns([]).complete).toBe(false);
  });
});
