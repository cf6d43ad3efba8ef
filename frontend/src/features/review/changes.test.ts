import { describe, expect, it } from "vitest";
import { baseRefError, decodeEntries, goalStatusWord, landedBadge, opensByDefault, primaryEntry, summaryText, type ChangesEntry, type CheckoutRecord } from "./changes";

const file = (path: string) => ({ path, status: "M", unified: "@@ -1 +1 @@\n-a\n+b\n" });
const entry = (checkout: Partial<CheckoutRecord> & { checkout: string }, files: number | null = 1, dirty = false): ChangesEntry => ({
  checkout: { base_ref: "main", dirty, ...checkout },
  files: files === null ? null : Array.from({ length: files }, (_, i) => file(`f${i}.ts`)),
  error: files === null ? "boom" : null,
});

describe("primaryEntry", () => {
  const folder = entry({ checkout: "/r", branch: "main" });
  const wt = entry({ checkout: "/r-wt/x", branch: "x", last_touched_ms: 5 });
  const other = entry({ checkout: "/r-wt/y", branch: "y", last_touched_ms: 9 });
  it.each([
    { name: "the chat's folder when it is not its own base", entries: [wt, entry({ checkout: "/w", branch: "z" })], path: "/w", branch: null, want: "/w" },
    { name: "the chat's branch when the folder is its own base", entries: [folder, other, wt], path: "/r", branch: "x", want: "/r-wt/x" },
    { name: "else the one touched last", entries: [folder, wt, other], path: "/r", branch: null, want: "/r-wt/y" },
    { name: "else the workspace entry", entries: [entry({ checkout: "/a", branch: "main" }), folder], path: "/r", branch: null, want: "/r" },
    { name: "else the first", entries: [entry({ checkout: "/a", branch: "main" })], path: "/q", branch: null, want: "/a" },
  ])("$name", ({ entries, path, branch, want }) => {
    expect(primaryEntry(entries, path, branch)?.checkout.checkout).toBe(want);
  });
  it("none without entries", () => expect(primaryEntry([], "/r", null)).toBeNull());
});

describe("opensByDefault", () => {
  it.each([
    { name: "primary with 10 files opens", files: 10, landed: "open", primary: true, open: true },
    { name: "primary with 12 files stays closed", files: 12, landed: "open", primary: true, open: false },
    { name: "merged stays closed", files: 1, landed: "merged", primary: true, open: false },
    { name: "another checkout stays closed", files: 1, landed: "open", primary: false, open: false },
  ])("$name", ({ files, landed, primary, open }) => {
    const e = entry({ checkout: "/w", branch: "x", landed }, files);
    expect(opensByDefault(e, primary ? e : null)).toBe(open);
  });
});

describe("summaryText", () => {
  it.each([
    { name: "one file", entries: [entry({ checkout: "/a" }, 1)], text: "1 file not in main yet", clean: false },
    { name: "all dirty", entries: [entry({ checkout: "/a" }, 2, true)], text: "2 files not in main yet, uncommitted", clean: false },
    { name: "partly dirty", entries: [entry({ checkout: "/a" }, 1, true), entry({ checkout: "/b" }, 2)], text: "3 files not in main yet, partly uncommitted", clean: false },
    { name: "failed only", entries: [entry({ checkout: "/a" }, null)], text: "Couldn’t read 1 branch", clean: false },
    { name: "clean, bases differ", entries: [entry({ checkout: "/a" }, 0), entry({ checkout: "/b", base_ref: "dev" }, 0)], text: "Clean: nothing left to land in the base branch", clean: true },
  ])("$name", ({ entries, text, clean }) => {
    expect(summaryText(entries)).toEqual({ text, clean });
  });
});

describe("landedBadge", () => {
  it.each([
    { name: "nothing and clean", c: { landed: "nothing", dirty: false }, text: null },
    { name: "merged", c: { landed: "merged" }, text: "merged" },
    { name: "nothing but dirty", c: { landed: "nothing", dirty: true }, text: "uncommitted" },
    { name: "open with none ahead", c: { landed: "open", ahead: 0 }, text: "uncommitted" },
    { name: "one ahead", c: { landed: "open", ahead: 1 }, text: "1 ahead", tooltip: "1 commit not yet in main." },
    { name: "three ahead", c: { landed: "open", ahead: 3 }, text: "3 ahead", tooltip: "3 commits not yet in main." },
  ])("$name", ({ c, text, tooltip }) => {
    const badge = landedBadge({ checkout: "/w", base_ref: "main", ...c });
    expect(badge?.text ?? null).toBe(text);
    if (tooltip !== undefined) expect(badge?.tooltip).toBe(tooltip);
  });
});

describe("goal words and numbers", () => {
  it.each([
    ["budget_limited", "hit its token budget"],
    ["complete", "achieved"],
    ["usage_limited", "hit usage limits"],
    ["waiting_on_ci", "waiting on ci"],
  ])("%s → %s", (status, word) => expect(goalStatusWord(status)).toBe(word));
});

describe("baseRefError", () => {
  it.each([
    { name: "HEAD", ref: "HEAD", ok: true },
    { name: "a remote branch", ref: "origin/main", ok: true },
    { name: "an option", ref: "--upload-pack=x", ok: false },
    { name: "a revision expression", ref: "main~1", ok: false },
    { name: "a range", ref: "a..b", ok: false },
  ])("$name", ({ ref, ok }) => {
    expect(baseRefError(ref) === null).toBe(ok);
  });
});

describe("decodeEntries", () => {
  it("keeps readable entries and turns unreadable files into the entry's error", () => {
    const decoded = decodeEntries([
      { checkout: { checkout: "/a" }, files: [file("x.ts"), { path: 3 }], error: null },
      { checkout: "not a record", files: [], error: null },
      { checkout: { checkout: "/b" }, files: null, error: "no git" },
    ]);
    expect(decoded.map((e) => [e.checkout.checkout, e.files?.length ?? null, e.error])).toEqual([
      ["/a", 1, "Some changed files were unreadable."],
      ["/b", null, "no git"],
    ]);
  });
});
