import { describe, expect, it } from "vitest";
import { fetchedTime, issueDisplayKey, openLabel, parseIssueText, receivedSummary } from "./parse";

const heading = "Issue #12: Crash on start\nhttps://github.com/acme/app/issues/12\n";

describe("parseIssueText", () => {
  it.each([
    {
      name: "heading and an empty body",
      text: heading,
      parsed: { excerpt: "", hasBody: false, comments: 0, truncated: false },
      summary: /^title, 0\.\d KB$/,
    },
    {
      name: "two comments; lines after the first comment never reach the excerpt",
      text: `${heading}The app  crashes\n\nwhen started.\nComment by ana (2024-03-01):\nsecret detail\nComment by bo (2024-03-02):\nmore`,
      parsed: { excerpt: "The app crashes when started.", hasBody: true, comments: 2, truncated: false },
      summary: /^title, body, 2 comments, \d+\.\d KB$/,
    },
    {
      name: "one comment",
      text: `${heading}Body\nComment by ana (2024-03-01):\nx`,
      parsed: { excerpt: "Body", hasBody: true, comments: 1, truncated: false },
      summary: /^title, body, 1 comment, /,
    },
    {
      name: "a text ending with the cut line",
      text: `${heading}Body\n[Cut at 12.5 KB. The full issue is at the link above.]`,
      parsed: { excerpt: "Body", hasBody: true, comments: 0, truncated: true },
      summary: / KB \(cut\)$/,
    },
    {
      name: "no heading: everything is body",
      text: "Plain text\nsecond line",
      parsed: { excerpt: "Plain text second line", hasBody: true, comments: 0, truncated: false },
      summary: /^title, body, /,
    },
  ])("$name", ({ text, parsed, summary }) => {
    const result = parseIssueText(text);
    expect(result).toMatchObject(parsed);
    expect(receivedSummary(result)).toMatch(summary);
  });

  it("a 500-character body gives a 300-character excerpt and an ellipsis", () => {
    const { excerpt } = parseIssueText(`${heading}${"a".repeat(500)}`);
    expect(excerpt).toBe(`${"a".repeat(300)}\u2026`);
  });

  it("the size counts UTF-8 bytes", () => {
    expect(parseIssueText("\u00e9".repeat(512)).kb).toBe("1.0");
  });
});

describe("display helpers", () => {
  it.each([
    [{ provider: "github", key: "#12", url: "https://github.com/acme/app/issues/12" }, "acme/app#12"],
    [{ provider: "github", key: "#12", url: "https://github.com/acme/app/pull/12" }, "#12"],
    [{ provider: "github", key: "#12", url: "not a url" }, "#12"],
    [{ provider: "linear", key: "ENG-4", url: "https://linear.app/acme/issue/ENG-4" }, "ENG-4"],
  ])("issueDisplayKey %j", (reference, key) => {
    expect(issueDisplayKey(reference)).toBe(key);
  });

  it("fetchedTime: the time today, the date with time on other days, the year in other years", () => {
    const now = new Date(2025, 5, 10, 18, 0).getTime();
    expect(fetchedTime(new Date(2025, 5, 10, 9, 5).getTime(), now)).toBe("09:05");
    expect(fetchedTime(new Date(2025, 2, 4, 14, 30).getTime(), now)).toMatch(/4.*, 14:30$/);
    expect(fetchedTime(new Date(2023, 2, 4, 14, 30).getTime(), now)).toMatch(/2023.*, 14:30$/);
    expect([openLabel("github"), openLabel("linear")]).toEqual(["Open on GitHub", "Open in Linear"]);
  });
});
