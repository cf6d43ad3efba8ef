import { describe, expect, it } from "vitest";
import {
  decodeFullIssue,
  decodeIssueList,
  hashQuery,
  isPastedGithubIssue,
  isPastedLinearIssue,
  issueAge,
  issueBranchName,
  issueReferenceText,
  orderIssues,
  pastedIssue,
  queryLinearKey,
  queryNumber,
  type FullIssue,
  type IssueSummary,
} from "./model";

const issue = (over: Partial<FullIssue> = {}): FullIssue => ({
  provider: "github",
  key: "#42",
  number: 42,
  url: "https://github.com/acme/app/issues/42",
  title: "Fix: crash on start",
  state: "open",
  state_label: "",
  labels: [],
  assigned_to_me: false,
  updated_at_ms: 0,
  body: "",
  comments: [],
  ...over,
});

describe("the reference text", () => {
  it("is the two header lines alone without body and comments", () => {
    expect(issueReferenceText(issue({ body: "  \n " }))).toBe("Issue #42: Fix: crash on start\nhttps://github.com/acme/app/issues/42");
  });

  it("joins the body and the dated comments with blank lines", () => {
    const text = issueReferenceText(
      issue({ body: " It crashes. ", comments: [{ author: "ann", created_at_ms: Date.UTC(2024, 2, 4, 23, 30), body: " Same here \n" }] }),
    );
    expect(text).toBe("Issue #42: Fix: crash on start\nhttps://github.com/acme/app/issues/42\n\nIt crashes.\n\nComment by ann (2024-03-04):\nSame here");
  });

  it("cuts a 20,000-character body at 8192 characters with the notice", () => {
    const text = issueReferenceText(issue({ body: "x".repeat(20_000) }));
    const header = "Issue #42: Fix: crash on start\nhttps://github.com/acme/app/issues/42\n\n";
    expect(text).toBe(header + "x".repeat(8192) + "\n\n[Cut at 8 KB. The full issue is at the link above.]");
  });
});

describe("issue names", () => {
  it("makes the branch from the number and the title's slug, or takes the issue's own", () => {
    expect(issueBranchName(issue())).toBe("kest/42-fix-crash-on-start");
    expect(issueBranchName(issue({ branch_name: "ann/eng-7" }))).toBe("ann/eng-7");
    expect(issueBranchName({ key: "ENG-7", title: "Ünïcode — título largo para una rama de trabajo" })).toBe("kest/ENG-7-unicode-titulo-largo-para-una");
  });

  it.each([
    ["3m", 3 * 60_000 + 59_000],
    ["now", 59_000],
    ["23h", 23 * 3_600_000 + 1],
    ["13d", 13 * 86_400_000],
    ["2w", 14 * 86_400_000],
    ["8w", 59 * 86_400_000],
    ["2mo", 60 * 86_400_000],
    ["12mo", 364 * 86_400_000],
    ["1y", 365 * 86_400_000],
    ["now", -5000],
  ])("reads %s for an issue updated that long ago", (text, ago) => {
    expect(issueAge(1_000_000_000_000 - ago, 1_000_000_000_000)).toBe(text);
  });
});

describe("the # query", () => {
  it.each([
    ["#", 1, { start: 0, end: 1, query: "" }],
    ["fix #12", 7, { start: 4, end: 7, query: "12" }],
    ["(#ab", 4, { start: 1, end: 4, query: "ab" }],
    ["#eng-4 more", 3, { start: 0, end: 6, query: "eng-4" }],
    ["a#12", 4, null],
    ["# 12", 4, null],
  ])("%j with the caret at %d", (text, caret, expected) => {
    expect(hashQuery(text, caret)).toEqual(expected);
  });

  it("asks for direct hits by number and by Linear key", () => {
    expect(queryNumber("#42")).toBe(42);
    expect(queryNumber("42")).toBe(42);
    expect(queryNumber("42a")).toBeNull();
    expect(queryLinearKey("eng-12")).toBe("ENG-12");
    expect(queryLinearKey("eng12")).toBeNull();
  });
});

describe("search results", () => {
  const row = (key: string, over: Partial<IssueSummary>): IssueSummary => ({ ...issue({ key }), ...over });
  it("puts the direct hit first, then open before closed, yours first, newest first, each once", () => {
    const hit = row("#7", { state: "closed" });
    const ordered = orderIssues(
      [hit],
      [
        row("#1", { state: "closed", assigned_to_me: true, updated_at_ms: 9 }),
        row("#2", { updated_at_ms: 5 }),
        row("#3", { assigned_to_me: true, updated_at_ms: 1 }),
        row("#7", { state: "closed" }),
        { ...row("ENG-1", { provider: "linear", state: "started", updated_at_ms: 8 }) },
        row("#4", { state: "canceled", updated_at_ms: 20 }),
      ],
    );
    expect(ordered.map((i) => i.key)).toEqual(["#7", "#3", "ENG-1", "#2", "#1", "#4"]);
  });

  it("decodes the rows that read and drops the rest", () => {
    const rows = decodeIssueList(
      { issues: [{ key: "#1", title: "a", labels: ["bug", 3] }, { title: "no key" }, "junk", { key: "#1", title: "again" }, { key: "#2", number: 2.5 }] },
      "github",
    );
    expect(rows.map((r) => [r.key, r.labels, r.number])).toEqual([
      ["#1", ["bug"], undefined],
      ["#2", [], undefined],
    ]);
    expect(decodeFullIssue({ key: "#1", comments: [{ author: "a", body: "b", created_at_ms: "x" }, 5] }, "github")?.comments).toEqual([
      { author: "a", created_at_ms: 0, body: "b" },
    ]);
    expect(decodeFullIssue(null, "github")).toBeNull();
  });
});

describe("a pasted issue address", () => {
  it.each([
    ["https://github.com/Acme/App/issues/42", { provider: "github", owner: "Acme", repo: "App", number: 42 }],
    ["  https://github.com/acme/app/issues/42/?x=1#c \n", { provider: "github", owner: "acme", repo: "app", number: 42 }],
    ["https://linear.app/acme/issue/eng-12/some-title", { provider: "linear", key: "ENG-12" }],
    ["https://linear.app/acme/issue/ENG-12?x", { provider: "linear", key: "ENG-12" }],
    ["http://github.com/acme/app/issues/42", null],
    ["https://github.com/acme/app/pull/42", null],
    ["https://github.com.evil.example/acme/app/issues/42", null],
    ["see https://github.com/acme/app/issues/42", null],
  ])("%j", (text, expected) => {
    expect(pastedIssue(text)).toEqual(expected);
  });

  it.each([
    ["the same workspace", "https://linear.app/ACME/issue/ENG-12/crash-on-start", true],
    ["another workspace", "https://linear.app/otherco/issue/ENG-12/crash-on-start", false],
    ["no Linear address", "", false],
  ])("accepts a fetched Linear issue from %s: %j", (_name, url, expected) => {
    expect(isPastedLinearIssue({ url }, " https://linear.app/acme/issue/eng-12 ")).toBe(expected);
  });

  it("accepts a fetched GitHub issue only from the pasted repository and number", () => {
    const pasted = { owner: "Acme", repo: "App", number: 42 };
    expect(isPastedGithubIssue({ url: "https://github.com/acme/app/issues/42/" }, pasted)).toBe(true);
    expect(isPastedGithubIssue({ url: "https://github.com/other/app/issues/42" }, pasted)).toBe(false);
  });
});
