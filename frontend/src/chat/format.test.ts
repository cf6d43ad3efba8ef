import { describe, expect, it } from "vitest";
import { formatDollars, formatTokens } from "./format";
import { fitHeader, type HeaderParts } from "./headerFit";

describe("token and money figures", () => {
  it.each([
    [999, "999"],
    [1500, "1.5k"],
    [45_000, "45.0k"],
    [150_000, "150k"],
    [2_500_000, "2.50M"],
    [25_000_000, "25.0M"],
    [1_234_000_000, "1.23B"],
    [12_000_000_000, "12.0B"],
  ])("%d tokens", (n, text) => {
    expect(formatTokens(n)).toBe(text);
  });

  it.each([
    [0.004, "$0.0040"],
    [0, "$0.00"],
    [12.5, "$12.50"],
  ])("$%d", (x, text) => {
    expect(formatDollars(x)).toBe(text);
  });
});

describe("narrowing the chat header", () => {
  const full: HeaderParts = {
    width: 2000,
    sidebarControl: 0,
    buttons: 3,
    agent: "Coder",
    hasPercentage: true,
    notice: 0,
    title: "A rather long chat title about many things",
    parent: "The parent chat of this one",
    branch: "feature/very-long-branch-name",
    tokenText: "45.0k / 200k",
    issueText: "#123 open",
  };

  it.each([
    { width: 2000, dropped: { parent: false, branch: false, tokens: false, issue: false } },
    { width: 1100, dropped: { parent: true, branch: false, tokens: false, issue: false } },
    { width: 850, dropped: { parent: true, branch: true, tokens: false, issue: false } },
    { width: 700, dropped: { parent: true, branch: true, tokens: true, issue: false } },
    { width: 600, dropped: { parent: true, branch: true, tokens: true, issue: true } },
  ])("at $width px", ({ width, dropped }) => {
    expect(fitHeader({ ...full, width })).toEqual(dropped);
  });

  it("skips parts that are absent", () => {
    expect(fitHeader({ ...full, width: 850, parent: null })).toEqual({ parent: false, branch: true, tokens: false, issue: false });
  });
});
