import { describe, expect, it } from "vitest";
import {
  adjustMentions,
  atQuery,
  insertReference,
  insertReferenceAt,
  labelRank,
  mentionToken,
  rankGroup,
  shortTitle,
  validMentions,
  type Mention,
  type Reference,
} from "./mentions";

const file = (path: string): Reference => ({ type: "file_reference", workspace_path: "/w", path });
const issue = (title: string): Reference => ({
  type: "issue_reference",
  provider: "github",
  key: "#12",
  url: "https://example.test/i/12",
  title,
  text: "body",
  fetched_at_ms: 1,
});

function mention(text: string, token: string, reference: Reference, from = 0): Mention {
  const start = text.indexOf(token, from);
  if (start < 0) throw new Error(`${token} is not in ${text}`);
  return { start, end: start + token.length, token, hostId: "local", reference };
}

describe("mention tokens", () => {
  it.each([
    { name: "a plain path", reference: file("src/main.ts"), token: "@src/main.ts" },
    { name: "a path with a space is quoted", reference: file("my docs/a.md"), token: '@"my docs/a.md"' },
    { name: "a path with a quote is escaped", reference: file('say"hi.txt'), token: '@"say\\"hi.txt"' },
    { name: "a path with a backquote", reference: file("a`b"), token: '@"a`b"' },
    { name: "an issue with its short title", reference: issue("  Fix   the\tlogin  "), token: "#12 Fix the login" },
    { name: "an issue without a title", reference: issue("   "), token: "#12" },
    {
      name: "a Slack thread",
      reference: { type: "slack_reference", url: "u", channel: "#dev", title: "Deploy", text: "", message_count: 3, fetched_at_ms: 1 },
      token: "Slack #dev: Deploy",
    },
    {
      name: "an untitled chat",
      reference: { type: "chat_target", handle: "h", session_id: "s", title: "" },
      token: '@"Untitled chat"',
    },
    {
      name: "an agent on another machine",
      reference: { type: "agent_target", agent_id: "a", display_name: "Coder", machine: "m1", machine_name: "Box" },
      token: "@Coder on Box",
    },
    {
      name: "an agent here",
      reference: { type: "agent_target", agent_id: "a", display_name: "Coder", machine: null, machine_name: null },
      token: "@Coder",
    },
  ])("$name", ({ reference, token }) => {
    expect(mentionToken(reference as Reference)).toBe(token);
  });

  it("cuts a long title at 47 characters without trailing blanks", () => {
    const title = `${"a".repeat(46)} bcdef and more words`;
    expect(shortTitle(title)).toBe(`${"a".repeat(46)}…`);
    expect(shortTitle("x".repeat(48))).toBe("x".repeat(48));
  });
});

describe("adjusting mentions after an edit", () => {
  const text = "see @src/a.ts and #12 Fix it now";
  const fileMention = mention(text, "@src/a.ts", file("src/a.ts"));
  const issueMention = mention(text, "#12 Fix it", issue("Fix it"));
  const both = [fileMention, issueMention];

  it.each([
    { name: "typing at the end keeps both", next: `${text}!`, expect: [[4, 13], [18, 28]] },
    { name: "typing before both shifts both", next: `Please ${text}`, expect: [[11, 20], [25, 35]] },
    { name: "typing right after a token keeps it", next: "see @src/a.tsx and #12 Fix it now", expect: [[4, 13], [19, 29]] },
    { name: "typing between the two shifts only the second", next: "see @src/a.ts and also #12 Fix it now", expect: [[4, 13], [23, 33]] },
    { name: "deleting one character of the file token drops it", next: "see @src/a.s and #12 Fix it now", expect: [[17, 27]] },
    { name: "editing inside the issue token drops it", next: "see @src/a.ts and #12 Fax it now", expect: [[4, 13]] },
    { name: "typing right before a token shifts it", next: "see x@src/a.ts and #12 Fix it now", expect: [[5, 14], [19, 29]] },
    { name: "replacing everything drops both", next: "hello", expect: [] },
  ])("$name", (row) => {
    const out = adjustMentions(text, row.next, both);
    expect(out.map((m) => [m.start, m.end])).toEqual(row.expect);
    for (const m of out) expect(row.next.slice(m.start, m.end)).toBe(m.token);
  });

  it("returns the very same list when nothing moved", () => {
    expect(adjustMentions(text, text, both)).toBe(both);
    expect(adjustMentions(text, `${text} more`, both)).toBe(both);
  });

  it("takes a repeated character as typed after the shared prefix", () => {
    // "aa" -> "aaa": the new "a" lands at the end of the common prefix, after a token ending there.
    const t = "@aa";
    const m = mention(t, "@aa", file("aa"));
    expect(adjustMentions(t, "@aaa", [m])).toEqual([m]);
  });
});

describe("inserting a reference", () => {
  it("replaces the query with the token and one space, keeping other mentions in order", () => {
    const text = "#12 Fix it then @sr";
    const existing = [mention(text, "#12 Fix it", issue("Fix it"))];
    const out = insertReference(text, { start: 16, end: 19 }, "local", file("src/b.ts"), existing);
    expect(out.text).toBe("#12 Fix it then @src/b.ts ");
    expect(out.caret).toBe(out.text.length);
    expect(out.mentions.map((m) => m.token)).toEqual(["#12 Fix it", "@src/b.ts"]);
  });

  it.each([
    { name: "after a word a space goes in front", text: "look", at: 4, expect: "look @x " },
    { name: "after a space none does", text: "look ", at: 5, expect: "look @x " },
    { name: "at the start none does", text: "tail", at: 0, expect: "@x tail" },
  ])("at a position: $name", (row) => {
    const out = insertReferenceAt(row.text, row.at, "local", file("x"), []);
    expect(out.text).toBe(row.expect);
    const [m] = out.mentions;
    expect(out.text.slice(m?.start, m?.end)).toBe("@x");
    expect(out.caret).toBe((m?.end ?? 0) + 1);
  });
});

describe("stored mentions", () => {
  const text = 'open @"my docs/a.md" now';
  const good = mention(text, '@"my docs/a.md"', file("my docs/a.md"));

  it.each([
    { name: "a valid mention", value: [good], keep: 1 },
    { name: "a list is required", value: { 0: good }, keep: 0 },
    { name: "a token that no longer matches the text", value: [{ ...good, start: good.start + 1, end: good.end + 1 }], keep: 0 },
    { name: "an end beyond the text", value: [{ ...good, end: 999 }], keep: 0 },
    { name: "fractional positions", value: [{ ...good, start: 5.5 }], keep: 0 },
    { name: "a missing host", value: [{ ...good, hostId: 7 }], keep: 0 },
    { name: "a reference without its path", value: [{ ...good, reference: { type: "file_reference", workspace_path: "/w" } }], keep: 0 },
    { name: "an unknown reference kind", value: [{ ...good, reference: { type: "gif" } }], keep: 0 },
    {
      name: "an issue of an unknown provider",
      value: [{ start: 0, end: 3, token: "#12", hostId: "h", reference: { ...issue(""), provider: "jira" } }],
      text: "#12",
      keep: 0,
    },
    {
      name: "an agent target with a numeric machine",
      value: [{ start: 0, end: 2, token: "@A", hostId: "h", reference: { type: "agent_target", agent_id: "a", display_name: "A", machine: 1, machine_name: null } }],
      text: "@A",
      keep: 0,
    },
    { name: "a reference whose token form differs from the stored token", value: [{ ...good, reference: file("other.md") }], keep: 0 },
  ])("$name", (row) => {
    expect(validMentions(row.value, row.text ?? text)).toHaveLength(row.keep);
  });

  it("accepts either form of a file token", () => {
    const t = "@plain.ts";
    const quoted = '@"plain.ts"';
    expect(validMentions([mention(t, t, file("plain.ts"))], t)).toHaveLength(1);
    expect(validMentions([mention(quoted, quoted, file("plain.ts"))], quoted)).toHaveLength(1);
  });
});

describe("the @ query", () => {
  it.each([
    { name: "a bare word", text: "hi @src/ma", caret: 10, expect: { start: 3, end: 10, query: "src/ma", quoted: false } },
    { name: "just the sign", text: "@", caret: 1, expect: { start: 0, end: 1, query: "", quoted: false } },
    { name: "after a bracket", text: "(@ab)", caret: 3, expect: { start: 1, end: 5, query: "ab)", quoted: false } },
    { name: "the word runs on past the caret", text: "@abc def", caret: 2, expect: { start: 0, end: 4, query: "abc", quoted: false } },
    { name: "quoted up to the closing quote", text: '@"my do" x', caret: 5, expect: { start: 0, end: 8, query: "my do", quoted: true } },
    { name: "an escaped quote does not close", text: '@"a\\"b" x', caret: 3, expect: { start: 0, end: 7, query: 'a\\"b', quoted: true } },
    { name: "inside an address", text: "mail me@host", caret: 12, expect: null },
    { name: "after the word ended", text: "@abc ", caret: 5, expect: null },
  ])("$name", (row) => {
    expect(atQuery(row.text, row.caret)).toEqual(row.expect);
  });
});

describe("ranking picker rows", () => {
  it.each([
    { label: "Reviewer", query: "", rank: 0 },
    { label: "Reviewer", query: "rev", rank: 0 },
    { label: "Code reviewer", query: "rev", rank: 1 },
    { label: "code-review", query: "rev", rank: 1 },
    { label: "Prereview", query: "rev", rank: 2 },
    { label: "Coder", query: "xyz", rank: null },
  ])("$label for “$query”", ({ label, query, rank }) => {
    expect(labelRank(label, query)).toBe(rank);
  });

  it("orders by rank then by list order, cuts to the limit and counts the rest", () => {
    const rows = ["Prereview", "Code reviewer", "Reviewer", "Another review", "Unrelated"];
    expect(rankGroup(rows, (r) => r, "rev", 2)).toEqual({ rows: ["Reviewer", "Code reviewer"], hidden: 2 });
  });

  it("a path-like query offers no agents or chats", () => {
    expect(rankGroup(["src"], (r) => r, "src/ma", 4)).toEqual({ rows: [], hidden: 0 });
    expect(rankGroup(["main"], (r) => r, "main.ts", 4)).toEqual({ rows: [], hidden: 0 });
  });
});
