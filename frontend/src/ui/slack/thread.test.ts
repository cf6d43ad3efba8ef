import { describe, expect, it } from "vitest";
import { decodeSlackReference, decodeSlackThread, receivedCount, textKb, threadExcerpt } from "./thread";

const msg = (author: string, ...lines: string[]) => [`${author}, 2026-03-04 14:05 UTC:`, ...lines].join("\n");
const HEADER = "Slack thread in #dev\nhttps://acme.slack.com/archives/C01/p1712345678901234";

describe("threadExcerpt", () => {
  it.each([
    {
      name: "the header goes, each message is one line",
      text: [HEADER, msg("Ann", "Deploy is red", "  on main  "), msg("Bob", "looking")].join("\n"),
      excerpt: "Ann: Deploy is red on main\nBob: looking",
      received: 2,
    },
    {
      name: "five messages: three lines and a line of …",
      text: [msg("A", "1"), msg("B", "2"), msg("C", "3"), msg("D", "4"), msg("E", "5")].join("\n"),
      excerpt: "A: 1\nB: 2\nC: 3\n…",
      received: 5,
    },
    {
      name: "lines before the first author are dropped",
      text: ["stray line", msg("Ann", "hi")].join("\n"),
      excerpt: "Ann: hi",
      received: 1,
    },
    {
      name: "an author with a comma in the name",
      text: msg("Smith, Ann", "hi"),
      excerpt: "Smith, Ann: hi",
      received: 1,
    },
    { name: "no messages", text: "nothing here", excerpt: "", received: 0 },
  ])("$name", ({ text, excerpt, received }) => {
    expect(threadExcerpt(text)).toEqual({ excerpt, received });
  });

  it("cuts a long start at 300 characters without trailing blanks", () => {
    const words = `${"x".repeat(291)} ${"y".repeat(50)}`;
    const { excerpt } = threadExcerpt([msg("Ann", words), msg("B", "1"), msg("C", "2"), msg("D", "3")].join("\n"));
    expect(excerpt).toBe(`Ann: ${"x".repeat(291)} yyy…`);
    // A cut that falls into a run of blanks leaves none of them before the "…".
    expect(threadExcerpt(msg("Ann", `${"x".repeat(294)}    ${"y".repeat(10)}`)).excerpt).toBe(`Ann: ${"x".repeat(294)}…`);
  });
});

describe("receivedCount", () => {
  it.each([
    { received: 2, count: 7, text: "2 of 7 messages" },
    { received: 7, count: 7, text: "7 messages" },
    { received: 1, count: 1, text: "1 message" },
    { received: 0, count: 1, text: "0 of 1 message" },
  ])("$received of $count", ({ received, count, text }) => {
    expect(receivedCount(received, count)).toBe(text);
  });
});

it("sizes the text in UTF-8 KiB", () => {
  expect(textKb("")).toBe("0.0");
  expect(textKb("é".repeat(1024))).toBe("2.0");
});

describe("decodeSlackThread", () => {
  const good = { channel: "#dev", title: "Deploy", text: "t", message_count: 3, fetched_at_ms: 5 };
  it.each([
    { name: "a thread", value: good, ok: true },
    { name: "a count that is text", value: { ...good, message_count: "3" }, ok: false },
    { name: "no title", value: { ...good, title: undefined }, ok: false },
    { name: "not an object", value: [good], ok: false },
  ])("$name", ({ value, ok }) => {
    expect(decodeSlackThread(value)).toEqual(ok ? good : null);
  });
});

describe("decodeSlackReference", () => {
  const part = { type: "slack_reference", url: "https://acme.slack.com/archives/C01/p1712345678901234", channel: "#dev", title: "T", text: "", message_count: 0, fetched_at_ms: 0 };
  it.each([
    { name: "a reference part", value: { ...part, extra: 1 }, out: part },
    { name: "another part", value: { ...part, type: "issue_reference" }, out: null },
    { name: "no address", value: { ...part, url: null }, out: null },
    { name: "a broken thread", value: { ...part, fetched_at_ms: "now" }, out: null },
  ])("$name", ({ value, out }) => {
    expect(decodeSlackReference(value)).toEqual(out);
  });
});
