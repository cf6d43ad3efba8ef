import { describe, expect, it } from "vitest";
import { clockTime, formatDuration, shortDate, timeAgo } from "./words";

const SEC = 1000;
const MIN = 60 * SEC;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;
const NOW = new Date(2024, 4, 10, 15, 0, 0).getTime();

describe("timeAgo", () => {
  it.each([
    { ago: 44 * SEC, text: "just now" },
    { ago: -10 * MIN, text: "just now" },
    { ago: 45 * SEC, text: "1 min ago" },
    { ago: 59 * MIN, text: "59 min ago" },
    { ago: 59.6 * MIN, text: "1 hour ago" },
    { ago: 90 * MIN, text: "2 hours ago" },
    { ago: 23 * HOUR, text: "23 hours ago" },
    { ago: 30 * HOUR, text: "yesterday" },
    { ago: 36 * HOUR, text: "2 days ago" },
    { ago: 6 * DAY, text: "6 days ago" },
  ])("$ago ms ago: $text", ({ ago, text }) => {
    expect(timeAgo(NOW - ago, NOW)).toBe(text);
  });

  it("a week or more gives the date", () => {
    expect(timeAgo(NOW - 7 * DAY, NOW)).toBe(shortDate(NOW - 7 * DAY, NOW));
  });
});

describe("dates and times of day", () => {
  it("a date of this year has no year, another year's does", () => {
    expect(shortDate(new Date(2024, 0, 3).getTime(), NOW)).toBe("Jan 3");
    expect(shortDate(new Date(2023, 11, 31).getTime(), NOW)).toBe("Dec 31, 2023");
  });

  it("today is the time alone, another day has the date in front", () => {
    expect(clockTime(new Date(2024, 4, 10, 9, 5).getTime(), NOW)).toMatch(/^9:05\sAM$/);
    expect(clockTime(new Date(2024, 4, 9, 23, 59).getTime(), NOW)).toMatch(/^May 9, 11:59\sPM$/);
  });
});

describe("formatDuration", () => {
  it.each([
    { ms: DAY + HOUR + MIN + SEC, text: "1d 1h" },
    { ms: 2 * DAY + 30 * MIN, text: "2d" },
    { ms: HOUR + MIN, text: "1h 1m" },
    { ms: 3 * HOUR + 20 * SEC, text: "3h" },
    { ms: 4 * MIN + 10 * SEC, text: "4m 10s" },
    { ms: 59 * SEC, text: "59s" },
    { ms: 999, text: "0s" },
    { ms: -5000, text: "0s" },
    { ms: Number.NaN, text: "0s" },
  ])("$ms ms is $text", ({ ms, text }) => {
    expect(formatDuration(ms)).toBe(text);
  });
});
