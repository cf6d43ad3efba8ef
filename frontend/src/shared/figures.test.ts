import { describe, expect, it } from "vitest";
import { formatDollars, formatTokens } from "./figures";

describe("token figures", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [999.6, "1.0k"],
    [1500, "1.5k"],
    [12345, "12.3k"],
    [45_000, "45.0k"],
    [99_960, "100k"],
    [123456, "123k"],
    [150_000, "150k"],
    [999_499, "999k"],
    // Rounded before the unit is chosen.
    [999_950, "1.00M"],
    [2_500_000, "2.50M"],
    [9_999_999, "10.0M"],
    [25_000_000, "25.0M"],
    [999_960_000, "1.00B"],
    [1_234_000_000, "1.23B"],
    [12_000_000_000, "12.0B"],
    [-1500, "-1.5k"],
  ])("%d tokens read %s", (n, text) => {
    expect(formatTokens(n)).toBe(text);
  });
});

describe("money figures", () => {
  it.each([
    [0.004, "$0.0040"],
    [0, "$0.00"],
    [1.5, "$1.50"],
    [12.5, "$12.50"],
  ])("$%d", (x, text) => {
    expect(formatDollars(x)).toBe(text);
  });
});
