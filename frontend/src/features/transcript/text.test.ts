import { describe, expect, it } from "vitest";
import { ansiSpans, paletteColour, readableColour } from "./ansi";
import { splitAddresses, trimAddress } from "./plainText";
import { durationWords } from "./words";

describe("web addresses in plain text", () => {
  it.each([
    ["ends a sentence", "See https://example.com/a.", "https://example.com/a"],
    ["wrapped in parentheses", "(see https://example.com/a)", "https://example.com/a"],
    ["holds a balanced pair", "docs at https://en.wikipedia.org/wiki/Rust_(language) today", "https://en.wikipedia.org/wiki/Rust_(language)"],
    ["a balanced pair inside parentheses", "(https://x.org/a_(b))", "https://x.org/a_(b)"],
    ["stops at quotes and angle brackets", 'href="https://x.org/q?a=1"', "https://x.org/q?a=1"],
    ["several trailing marks", "wow https://x.org/!?];", "https://x.org/"],
  ])("%s", (_name, text, url) => {
    const links = splitAddresses(text).filter((p) => p.href !== undefined);
    expect(links.map((p) => p.href)).toEqual([url]);
    expect(splitAddresses(text).map((p) => p.text).join("")).toBe(text);
  });

  it("needs a word boundary and something after the scheme", () => {
    expect(splitAddresses("xhttps://a.b and http:// alone").filter((p) => p.href)).toEqual([]);
    expect(trimAddress("https://a.b/c)")).toBe("https://a.b/c");
  });
});

describe("terminal colours", () => {
  it("plain output without escapes is shown as it is", () => {
    expect(ansiSpans("just text [31m", "dark")).toBeNull();
  });

  it("maps standard colours to theme colours and keeps decorations, not backgrounds", () => {
    expect(ansiSpans("\u001b[31;42mred\u001b[0m \u001b[1;2;3;4;9mall\u001b[0m", "light")).toEqual([
      { text: "red", color: "var(--cx-red)" },
      { text: " " },
      { text: "all", bold: true, dim: true, italic: true, underline: true, strike: true },
    ]);
  });

  it("256-colour dark blue is lightened in the dark theme and kept in the light one", () => {
    const blue = paletteColour(18);
    expect(blue).toEqual([0, 0, 135]);
    const lifted = readableColour(blue, "dark");
    expect(lifted.every((c, i) => c >= blue[i]!)).toBe(true);
    expect(lifted).toEqual([Math.round(255 - (255 * 0.55) / (1 - 0.0722 * 135 / 255)), Math.round(255 - (255 * 0.55) / (1 - 0.0722 * 135 / 255)), Math.round(255 - (120 * 0.55) / (1 - 0.0722 * 135 / 255))]);
    expect(readableColour(blue, "light")).toEqual(blue);
    expect(ansiSpans("\u001b[38;5;18mx", "dark")?.[0]?.color).toBe(`rgb(${lifted.join(", ")})`);
  });

  it("bright true colours are darkened in the light theme", () => {
    const [r, g, b] = readableColour([250, 250, 200], "light");
    expect(Math.max(r, g, b)).toBeLessThan(250);
    expect(ansiSpans("\u001b[38;2;250;250;200mx", "light")?.[0]?.color).toBe(`rgb(${r}, ${g}, ${b})`);
  });
});

describe("durations in words", () => {
  it.each([
    [0, "0 seconds"],
    [1000, "1 second"],
    [10_000, "10 seconds"],
    [61_000, "1 minute 1 second"],
    [3_600_000, "1 hour"],
    [7_322_000, "2 hours 2 minutes 2 seconds"],
    [-5, "0 seconds"],
  ])("%i ms -> %s", (ms, words) => {
    expect(durationWords(ms)).toBe(words);
  });
});
