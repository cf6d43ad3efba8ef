// Issues as the page handles them: the summaries and full issues that gateways and the Linear
// commands answer (decoded field by field), the text an agent receives for an issue, the "#" query
// of the composer, the order of search results, and the issue page addresses a paste may hold.
//
//   issueReferenceText(issue)          // "Issue #42: Fix the crash\nhttps://…\n\nbody…"
//   hashQuery("see #4", 6)             // { start: 4, end: 6, query: "4" }

import { branchFromIssue } from "../../shared/branchName";
import { isObject } from "../../shared/fields";

export type IssueProvider = "github" | "linear";

export type IssueSummary = {
  provider: IssueProvider;
  key: string;
  number?: number;
  url: string;
  title: string;
  state: string;
  state_label: string;
  labels: string[];
  assigned_to_me: boolean;
  updated_at_ms: number;
  branch_name?: string;
};

export type IssueComment = { author: string; created_at_ms: number; body: string };
export type FullIssue = IssueSummary & { body: string; comments: IssueComment[] };

export type IssueSourceStatus = { cli: string; login: string | null; repo: string | null; detail: string | null };

/** What a machine whose gateway does not know `issue.status` counts as. */
export const OLD_GATEWAY_STATUS: IssueSourceStatus = {
  cli: "missing",
  login: null,
  repo: null,
  detail: "This machine's Kestrane is too old for GitHub issues. Update it to use them.",
};

const MAX_LABELS = 50;
const MAX_COMMENTS = 500;
const MAX_TEXT = 1 << 20;

const text = (value: unknown, limit = 4096): string => (typeof value === "string" ? value.slice(0, limit) : "");
const optionalText = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value.slice(0, 4096) : null);
const time = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0);

/** A row of `issue.list` or `linear_issues`; null when it names no issue. */
export function decodeIssueSummary(value: unknown, provider: IssueProvider): IssueSummary | null {
  if (!isObject(value)) return null;
  const key = text(value.key, 200);
  if (key === "") return null;
  const out: IssueSummary = {
    provider,
    key,
    url: text(value.url),
    title: text(value.title),
    state: text(value.state, 64),
    state_label: text(value.state_label, 200),
    labels: Array.isArray(value.labels) ? value.labels.filter((l): l is string => typeof l === "string").slice(0, MAX_LABELS) : [],
    assigned_to_me: value.assigned_to_me === true,
    updated_at_ms: time(value.updated_at_ms),
  };
  if (typeof value.number === "number" && Number.isSafeInteger(value.number) && value.number > 0) out.number = value.number;
  const branch = optionalText(value.branch_name);
  if (branch !== null) out.branch_name = branch;
  return out;
}

/** The answer of `issue.get` or `linear_issue`; null when it is not an issue. */
export function decodeFullIssue(value: unknown, provider: IssueProvider): FullIssue | null {
  const summary = decodeIssueSummary(value, provider);
  if (summary === null || !isObject(value)) return null;
  const comments = Array.isArray(value.comments)
    ? value.comments
        .filter(isObject)
        .slice(0, MAX_COMMENTS)
        .map((c) => ({ author: text(c.author, 200), created_at_ms: time(c.created_at_ms), body: text(c.body, MAX_TEXT) }))
    : [];
  return { ...summary, body: text(value.body, MAX_TEXT), comments };
}

/** A list answer: the rows that read, each issue key once. */
export function decodeIssueList(value: unknown, provider: IssueProvider): IssueSummary[] {
  const rows = isObject(value) && Array.isArray(value.issues) ? value.issues : Array.isArray(value) ? value : [];
  const out: IssueSummary[] = [];
  const seen = new Set<string>();
  for (const row of rows.slice(0, 200)) {
    const issue = decodeIssueSummary(row, provider);
    if (issue === null || seen.has(issueKey(issue))) continue;
    seen.add(issueKey(issue));
    out.push(issue);
  }
  return out;
}

export function decodeSourceStatus(value: unknown): IssueSourceStatus {
  if (!isObject(value)) return { cli: "unknown", login: null, repo: null, detail: null };
  return { cli: text(value.cli, 64) || "unknown", login: optionalText(value.login), repo: optionalText(value.repo), detail: optionalText(value.detail) };
}

/** "<provider>:<key>": one issue across sources. */
export const issueKey = (issue: { provider: string; key: string }): string => `${issue.provider}:${issue.key}`;

const CLOSED = new Set(["closed", "completed", "canceled"]);
export const isClosedState = (state: string): boolean => CLOSED.has(state);

const CUT_AT = 8192;
const CUT_NOTE = "[Cut at 8 KB. The full issue is at the link above.]";

const day = (ms: number) => new Date(ms).toISOString().slice(0, 10);

export function issueReferenceText(issue: FullIssue): string {
  const header = `Issue ${issue.key}: ${issue.title}\n${issue.url}`;
  const parts: string[] = [];
  const body = issue.body.trim();
  if (body !== "") parts.push(body);
  for (const c of issue.comments) parts.push(`Comment by ${c.author} (${day(c.created_at_ms)}):\n${c.body.trim()}`);
  if (parts.length === 0) return header;
  let joined = parts.join("\n\n");
  if (joined.length > CUT_AT) joined = `${joined.slice(0, CUT_AT)}\n\n${CUT_NOTE}`;
  return `${header}\n\n${joined}`;
}

export type IssueReferenceFields = {
  type: "issue_reference";
  provider: IssueProvider;
  key: string;
  url: string;
  title: string;
  text: string;
  fetched_at_ms: number;
};

export function issueReference(issue: FullIssue, now: number): IssueReferenceFields {
  return { type: "issue_reference", provider: issue.provider, key: issue.key, url: issue.url, title: issue.title, text: issueReferenceText(issue), fetched_at_ms: now };
}

export function issueLink(issue: { provider: IssueProvider; key: string; url: string; title: string }) {
  return { provider: issue.provider, key: issue.key, url: issue.url, title: issue.title };
}

/** The branch of a chat started from an issue: its own branch name, else kest/{number}-{slug}. */
export const issueBranchName = branchFromIssue;

/** The UTF-8 size of a text in KiB with one decimal. */
export function issueSizeKb(value: string): string {
  return (new TextEncoder().encode(value).length / 1024).toFixed(1);
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** "now", "5m", "3h", "6d", "2w", "4mo", "1y". */
export function issueAge(updatedAtMs: number, now: number): string {
  const ms = Math.max(0, now - updatedAtMs);
  if (ms < MINUTE) return "now";
  if (ms < HOUR) return `${Math.floor(ms / MINUTE)}m`;
  if (ms < DAY) return `${Math.floor(ms / HOUR)}h`;
  if (ms < 14 * DAY) return `${Math.floor(ms / DAY)}d`;
  if (ms < 60 * DAY) return `${Math.floor(ms / (7 * DAY))}w`;
  if (ms < 365 * DAY) return `${Math.floor(ms / (30 * DAY))}mo`;
  return `${Math.floor(ms / (365 * DAY))}y`;
}

/** The state words at a row's right: Linear's state name; on GitHub "closed", else the labels. */
export function issueStateText(issue: IssueSummary): string {
  if (issue.provider === "linear") return issue.state_label;
  return isClosedState(issue.state) ? "closed" : issue.labels.join(", ");
}

/** Direct hits first, then open before closed, yours first, newest first; each issue once. */
export function orderIssues(direct: readonly IssueSummary[], lists: readonly IssueSummary[]): IssueSummary[] {
  const rest = [...lists].sort(
    (a, b) =>
      Number(isClosedState(a.state)) - Number(isClosedState(b.state)) ||
      Number(b.assigned_to_me) - Number(a.assigned_to_me) ||
      b.updated_at_ms - a.updated_at_ms,
  );
  const seen = new Set<string>();
  const out: IssueSummary[] = [];
  for (const issue of [...direct, ...rest]) {
    const key = issueKey(issue);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(issue);
  }
  return out;
}

export type HashQuery = { start: number; end: number; query: string };

const HASH_BEFORE = /(^|[\s([{])#([A-Za-z0-9_.-]*)$/;
const HASH_CHAR = /[A-Za-z0-9_.-]/;

/** The "#" query the caret stands in: from the "#" over the query characters after the caret. */
export function hashQuery(value: string, caret: number): HashQuery | null {
  const match = HASH_BEFORE.exec(value.slice(0, caret));
  if (match === null) return null;
  const start = caret - (match[2]?.length ?? 0) - 1;
  let end = caret;
  while (end < value.length && HASH_CHAR.test(value.charAt(end))) end++;
  return { start, end, query: value.slice(start + 1, end) };
}

/** A query that is an issue number, with or without "#". */
export function queryNumber(query: string): number | null {
  const m = /^#?(\d{1,9})$/.exec(query.trim());
  return m === null ? null : Number(m[1]);
}

/** A query that looks like a Linear key, upper-cased. */
export function queryLinearKey(query: string): string | null {
  const q = query.trim();
  return /^[A-Za-z][A-Za-z0-9]*-\d+$/.test(q) ? q.toUpperCase() : null;
}

export type PastedIssue = { provider: "github"; owner: string; repo: string; number: number } | { provider: "linear"; key: string };

const GITHUB_PAGE = /^https:\/\/github\.com\/([A-Za-z0-9_.-]+)\/([A-Za-z0-9_.-]+)\/issues\/(\d{1,9})(?:\/)?(?:[?#].*)?$/i;
const LINEAR_PAGE = /^https:\/\/linear\.app\/([A-Za-z0-9_.-]+)\/issue\/([A-Za-z][A-Za-z0-9]*-\d+)(?:[/?#].*)?$/i;

/** The issue page a pasted text is, if any. */
export function pastedIssue(pasted: string): PastedIssue | null {
  const value = pasted.trim();
  const gh = GITHUB_PAGE.exec(value);
  if (gh !== null) return { provider: "github", owner: gh[1]!, repo: gh[2]!, number: Number(gh[3]) };
  const lin = LINEAR_PAGE.exec(value);
  if (lin !== null) return { provider: "linear", key: lin[2]!.toUpperCase() };
  return null;
}

const canonical = (url: string) => url.toLowerCase().replace(/\/+$/, "");

/**
 * Whether a fetched Linear issue lives in the workspace the pasted address names: a key is looked up
 * in the workspace of this device's key, and another workspace may have an issue of the same key.
 */
export function isPastedLinearIssue(issue: { url: string }, pastedUrl: string): boolean {
  const fetched = LINEAR_PAGE.exec(issue.url.trim());
  const pasted = LINEAR_PAGE.exec(pastedUrl.trim());
  return fetched !== null && pasted !== null && fetched[1]!.toLowerCase() === pasted[1]!.toLowerCase();
}

/** Whether a fetched GitHub issue is the one the pasted address names. */
export function isPastedGithubIssue(issue: { url: string }, pasted: { owner: string; repo: string; number: number }): boolean {
  return canonical(issue.url) === canonical(`https://github.com/${pasted.owner}/${pasted.repo}/issues/${pasted.number}`);
}
