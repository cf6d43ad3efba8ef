// What the agent received of an issue reference, read back from the reference text: the body's
// excerpt, how many comments, the size, and whether the text was cut.

export type IssueReference = {
  provider: "github" | "linear" | string;
  key: string;
  title: string;
  url: string;
  text: string;
  fetched_at_ms: number;
};

/**
 * An issue reference of a message, checked field by field; null when it names no issue (no
 * provider or key as text). Missing or mistyped details read as empty.
 */
export function decodeIssueReference(value: unknown): IssueReference | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.provider !== "string" || typeof v.key !== "string" || v.key === "") return null;
  const text = (field: unknown) => (typeof field === "string" ? field : "");
  return {
    provider: v.provider,
    key: v.key,
    title: text(v.title),
    url: text(v.url),
    text: text(v.text),
    fetched_at_ms: typeof v.fetched_at_ms === "number" && Number.isFinite(v.fetched_at_ms) ? v.fetched_at_ms : 0,
  };
}

export type ParsedIssueText = { excerpt: string; hasBody: boolean; comments: number; kb: string; truncated: boolean };

const COMMENT = /^Comment by .+ \(\d{4}-\d{2}-\d{2}\):$/;
const CUT = /^\[Cut at \d+(\.\d+)? KB\. The full issue is at the link above\.\]$/;
const EXCERPT_CHARS = 300;

export function parseIssueText(text: string): ParsedIssueText {
  let lines = text.split("\n");
  if (lines[0]?.startsWith("Issue ")) lines = lines.slice(2);
  const body: string[] = [];
  let comments = 0;
  let truncated = false;
  for (const line of lines) {
    if (COMMENT.test(line)) comments += 1;
    else if (CUT.test(line.trim())) truncated = true;
    else if (comments === 0) body.push(line);
  }
  const joined = body.join("\n").trim();
  const collapsed = joined.replace(/\s+/g, " ");
  const excerpt = collapsed.length > EXCERPT_CHARS ? `${collapsed.slice(0, EXCERPT_CHARS).trimEnd()}\u2026` : collapsed;
  const kb = (new TextEncoder().encode(text).length / 1024).toFixed(1);
  return { excerpt, hasBody: joined !== "", comments, kb, truncated };
}

/** "title, body, 2 comments, 3.1 KB (cut)". */
export function receivedSummary(parsed: ParsedIssueText): string {
  const parts = ["title"];
  if (parsed.hasBody) parts.push("body");
  if (parsed.comments > 0) parts.push(`${parsed.comments} ${parsed.comments === 1 ? "comment" : "comments"}`);
  parts.push(`${parsed.kb} KB${parsed.truncated ? " (cut)" : ""}`);
  return parts.join(", ");
}

const GITHUB_ISSUE = /^\/([^/]+)\/([^/]+)\/issues\/\d+\/?$/;

/** "acme/app#12" for a GitHub issue address, else the key as it is. */
export function issueDisplayKey(reference: { provider: string; key: string; url: string }): string {
  if (reference.provider !== "github") return reference.key;
  try {
    const url = new URL(reference.url);
    const match = url.hostname === "github.com" || url.hostname.endsWith(".github.com") ? GITHUB_ISSUE.exec(url.pathname) : null;
    return match === null ? reference.key : `${match[1]}/${match[2]}${reference.key}`;
  } catch {
    return reference.key;
  }
}

const two = (n: number) => String(n).padStart(2, "0");

/** "14:05" today; "Mar 4, 14:05" another day; "Mar 4, 2023, 14:05" another year. */
export function fetchedTime(at: number, now: number): string {
  const date = new Date(at);
  const today = new Date(now);
  const time = `${two(date.getHours())}:${two(date.getMinutes())}`;
  if (date.toDateString() === today.toDateString()) return time;
  const sameYear = date.getFullYear() === today.getFullYear();
  const day = date.toLocaleDateString(undefined, { month: "short", day: "numeric", ...(sameYear ? {} : { year: "numeric" }) });
  return `${day}, ${time}`;
}

export function openLabel(provider: string): string {
  return provider === "linear" ? "Open in Linear" : "Open on GitHub";
}
