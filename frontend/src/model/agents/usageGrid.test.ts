import { describe, expect, it } from "vitest";
import { actionsWidth, gridTemplate, gridWindows, machineSummary, resetText, shortVersion } from "./usageGrid";

const NOW = Date.UTC(2026, 0, 10, 12, 0, 0);
const MIN = 60_000;

describe("usage grid words", () => {
  it.each([
    ["1.2.3", "1.2.3"],
    ["agent 2.0.14 (Claude Code)", "2.0.14"],
    ["v1.4.0-beta.2 build", "1.4.0-beta.2"],
    ["0.9.1+sha.abc1", "0.9.1+sha.abc1"],
    ["1.2.3- trailing", "1.2.3"],
    ["1.2.3-rc.", "1.2.3-rc"],
    ["  nightly  ", "nightly"],
    ["7", "7"],
  ])("shortens the version %j to %j", (version, short) => {
    expect(shortVersion(version)).toBe(short);
  });

  it.each([
    [-1, "now"],
    [30_000, "<1m"],
    [59_999, "<1m"],
    [42 * MIN + 10_000, "42m"],
    [60 * MIN, "1h 0m"],
    [3 * 60 * MIN + 5 * MIN, "3h 5m"],
    [24 * 60 * MIN, "1d 0h"],
    [2 * 24 * 60 * MIN + 4 * 60 * MIN + 59 * MIN, "2d 4h"],
  ])("a reset %i ms away reads %s", (ms, text) => {
    expect(resetText(NOW + ms, NOW)).toBe(text);
  });

  it("takes a window as a column when a counted agent reports it", () => {
    expect(
      gridWindows([
        { auth: "yes", usage: { session_used_pct: 10, weekly_used_pct: 2 } },
        { auth: "unknown", usage: { session_used_pct: 4 } },
        { auth: "no", usage: { monthly_used_pct: 50 } },
        { auth: "yes", usage: null },
      ]),
    ).toEqual(["session", "weekly"]);
  });

  it.each([
    ["options only", [{ subscription: false, signIn: false, options: true }], { large: 22, small: 22 }],
    ["the widest row wins", [{ subscription: true, signIn: false, options: true }, { subscription: false, signIn: true, options: true }], { large: 130, small: 98 }],
    ["all three", [{ subscription: true, signIn: true, options: true }], { large: 206, small: 132 }],
    ["none", [], { large: 0, small: 0 }],
  ])("actions column: %s", (_, rows, width) => {
    expect(actionsWidth(rows)).toEqual(width);
  });

  it("builds the grid template without an empty repeat", () => {
    expect(gridTemplate(128, 0, 22)).toBe("128px 22px");
    expect(gridTemplate(200, 2, 0)).toBe("200px minmax(0,1fr) minmax(0,1fr)");
  });
});

describe("machine summary", () => {
  const read = (fields: Partial<{ label: string; checkedAtMs: number | null; loading: boolean; stale: string | null }>) => ({
    label: "A",
    checkedAtMs: null,
    loading: false,
    stale: null,
    ...fields,
  });
  it.each([
    ["one agent, nothing read", 1, [], "1 agent", null],
    ["reading", 2, [read({ loading: true, checkedAtMs: NOW })], "2 agents · checking usage…", null],
    ["the oldest check", 2, [read({ checkedAtMs: NOW - 5 * MIN }), read({ checkedAtMs: NOW - 20 * MIN })], "2 agents · checked 20 min ago", null],
    [
      "failed checks",
      2,
      [read({ label: "A", checkedAtMs: NOW, stale: "timed out" }), read({ label: "B", checkedAtMs: NOW, stale: "The account didn't answer." })],
      "2 agents · checked just now · 2 checks failed",
      "Showing the last figures read.\nA: timed out\nB: The account didn't answer.",
    ],
    ["one failed check", 1, [read({ stale: "x" })], "1 agent · 1 check failed", "Showing the last figures read.\nA: x"],
  ])("%s", (_, installed, reads, text, tooltip) => {
    expect(machineSummary(installed, reads, NOW)).toEqual({ text, tooltip });
  });
});
