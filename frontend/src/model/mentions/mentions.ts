// Mentions: tokens in a draft's text that stand for something richer than their characters (a
// workspace file, an issue, a Slack thread, another chat's transcript) or that decide where the
// message goes (another agent, another chat). A mention binds one token to its reference, and
// follows every edit of the text: it moves with the text around it and is dropped as soon as its
// characters no longer read as its token.
//
//   const next = insertReference(text, query.range, hostId, { type: "file_reference", ... }, mentions);
//   setDraft(next.text, next.mentions);

import { isObject } from "../../shared/fields";

export type FileReference = { type: "file_reference"; workspace_path: string; path: string };
export type IssueReference = {
  type: "issue_reference";
  provider: "github" | "linear";
  key: string;
  url: string;
  title: string;
  text: string;
  fetched_at_ms: number;
};
export type SlackReference = {
  type: "slack_reference";
  url: string;
  channel: string;
  title: string;
  text: string;
  message_count: number;
  fetched_at_ms: number;
};
export type ChatReference = {
  type: "chat_reference";
  handle: string;
  session_id: string;
  title: string;
  agent_id: string;
  machine_name: string | null;
  text: string;
  fetched_at_ms: number;
};
export type AgentTarget = {
  type: "agent_target";
  agent_id: string;
  display_name: string;
  /** null for this machine. */
  machine: string | null;
  machine_name: string | null;
};
export type ChatTarget = { type: "chat_target"; handle: string; session_id: string; title: string };

export type Reference = FileReference | IssueReference | SlackReference | ChatReference | AgentTarget | ChatTarget;

export type Mention = { start: number; end: number; token: string; hostId: string; reference: Reference };

export type Range = { start: number; end: number };
export type Inserted = { text: string; mentions: Mention[]; caret: number };

export function isTarget(reference: Reference): reference is AgentTarget | ChatTarget {
  return reference.type === "agent_target" || reference.type === "chat_target";
}

/** Tokens removed as a whole by Backspace and Delete; a file token is edited like text. */
export function isAtomic(reference: Reference): boolean {
  return reference.type !== "file_reference";
}

const SHORT_TITLE_MAX = 48;

/** White space collapsed and trimmed; cut to 47 characters and "…" when longer than 48. */
export function shortTitle(title: string): string {
  const flat = title.replace(/\s+/g, " ").trim();
  if (flat.length <= SHORT_TITLE_MAX) return flat;
  return `${flat.slice(0, SHORT_TITLE_MAX - 1).trimEnd()}…`;
}

const NEEDS_QUOTES = /[\s@"`]/;

function fileToken(path: string): string {
  return NEEDS_QUOTES.test(path) ? `@${JSON.stringify(path)}` : `@${path}`;
}

function chatToken(title: string): string {
  const short = shortTitle(title);
  return `@${JSON.stringify(short === "" ? "Untitled chat" : short)}`;
}

/** The text that stands for `reference` in a draft. */
export function mentionToken(reference: Reference): string {
  switch (reference.type) {
    case "file_reference":
      return fileToken(reference.path);
    case "issue_reference": {
      const short = shortTitle(reference.title);
      return short === "" ? reference.key : `${reference.key} ${short}`;
    }
    case "slack_reference": {
      const short = shortTitle(reference.title);
      return short === "" ? `Slack ${reference.channel}` : `Slack ${reference.channel}: ${short}`;
    }
    case "chat_reference":
    case "chat_target":
      return chatToken(reference.title);
    case "agent_target":
      return reference.machine_name ? `@${reference.display_name} on ${reference.machine_name}` : `@${reference.display_name}`;
  }
}

/**
 * The mentions after the text changed from `oldText` to `newText`: the changed span is what lies
 * between the longest common prefix and the longest common suffix; mentions before it stay,
 * mentions after it move, mentions that touch it are dropped, and so is any mention whose text no
 * longer equals its token. The same list comes back when nothing changed.
 */
export function adjustMentions(oldText: string, newText: string, mentions: readonly Mention[]): Mention[] {
  const list = mentions as Mention[];
  if (oldText === newText || list.length === 0) return list;
  const shortest = Math.min(oldText.length, newText.length);
  let prefix = 0;
  while (prefix < shortest && oldText.charCodeAt(prefix) === newText.charCodeAt(prefix)) prefix++;
  let suffix = 0;
  const room = shortest - prefix;
  while (
    suffix < room &&
    oldText.charCodeAt(oldText.length - 1 - suffix) === newText.charCodeAt(newText.length - 1 - suffix)
  ) {
    suffix++;
  }
  const oldEnd = oldText.length - suffix;
  const delta = newText.length - suffix - oldEnd;

  let changed = false;
  const out: Mention[] = [];
  for (const mention of list) {
    let next: Mention | null;
    if (mention.end <= prefix) next = mention;
    else if (mention.start >= oldEnd) next = delta === 0 ? mention : { ...mention, start: mention.start + delta, end: mention.end + delta };
    else next = null;
    if (next !== null && newText.slice(next.start, next.end) !== next.token) next = null;
    if (next !== mention) changed = true;
    if (next !== null) out.push(next);
  }
  return changed ? out : list;
}

function withMention(mentions: readonly Mention[], added: Mention): Mention[] {
  return [...mentions, added].sort((a, b) => a.start - b.start);
}

/** Replaces `range` (an "@" or "#" query) by the reference's token and one space. */
export function insertReference(
  text: string,
  range: Range,
  hostId: string,
  reference: Reference,
  mentions: readonly Mention[],
): Inserted {
  const token = mentionToken(reference);
  const next = `${text.slice(0, range.start)}${token} ${text.slice(range.end)}`;
  const kept = adjustMentions(text, next, mentions);
  const mention: Mention = { start: range.start, end: range.start + token.length, token, hostId, reference };
  return { text: next, mentions: withMention(kept, mention), caret: range.start + token.length + 1 };
}

/**
 * Inserts the reference's token at `position` (or over `position`..`end`), with a space in front
 * when the character before it is not white space, and one after it.
 */
export function insertReferenceAt(
  text: string,
  position: number,
  hostId: string,
  reference: Reference,
  mentions: readonly Mention[],
  end: number = position,
): Inserted {
  const at = Math.max(0, Math.min(position, text.length));
  const until = Math.max(at, Math.min(end, text.length));
  const before = text.slice(0, at);
  const lead = at > 0 && !/\s/.test(before.charAt(at - 1)) ? " " : "";
  const token = mentionToken(reference);
  const next = `${before}${lead}${token} ${text.slice(until)}`;
  const kept = adjustMentions(text, next, mentions);
  const start = at + lead.length;
  const mention: Mention = { start, end: start + token.length, token, hostId, reference };
  return { text: next, mentions: withMention(kept, mention), caret: start + token.length + 1 };
}

const isText = (value: unknown): value is string => typeof value === "string";
const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const isTextOrNull = (value: unknown) => value === null || typeof value === "string";

/** The reference of a stored mention when it has every field of its kind with the right type. */
function readReference(value: unknown): Reference | null {
  if (!isObject(value)) return null;
  const v = value;
  const texts = (...names: string[]) => names.every((n) => isText(v[n]));
  switch (v.type) {
    case "file_reference":
      return texts("workspace_path", "path") ? { type: v.type, workspace_path: v.workspace_path as string, path: v.path as string } : null;
    case "issue_reference":
      if (!texts("key", "url", "title", "text") || !isNumber(v.fetched_at_ms)) return null;
      if (v.provider !== "github" && v.provider !== "linear") return null;
      return {
        type: v.type,
        provider: v.provider,
        key: v.key as string,
        url: v.url as string,
        title: v.title as string,
        text: v.text as string,
        fetched_at_ms: v.fetched_at_ms,
      };
    case "slack_reference":
      if (!texts("url", "channel", "title", "text") || !isNumber(v.message_count) || !isNumber(v.fetched_at_ms)) return null;
      return {
        type: v.type,
        url: v.url as string,
        channel: v.channel as string,
        title: v.title as string,
        text: v.text as string,
        message_count: v.message_count,
        fetched_at_ms: v.fetched_at_ms,
      };
    case "chat_reference":
      if (!texts("handle", "session_id", "title", "agent_id", "text") || !isTextOrNull(v.machine_name) || !isNumber(v.fetched_at_ms)) {
        return null;
      }
      return {
        type: v.type,
        handle: v.handle as string,
        session_id: v.session_id as string,
        title: v.title as string,
        agent_id: v.agent_id as string,
        machine_name: v.machine_name as string | null,
        text: v.text as string,
        fetched_at_ms: v.fetched_at_ms,
      };
    case "agent_target":
      if (!texts("agent_id", "display_name") || !isTextOrNull(v.machine) || !isTextOrNull(v.machine_name)) return null;
      return {
        type: v.type,
        agent_id: v.agent_id as string,
        display_name: v.display_name as string,
        machine: v.machine as string | null,
        machine_name: v.machine_name as string | null,
      };
    case "chat_target":
      return texts("handle", "session_id", "title")
        ? { type: v.type, handle: v.handle as string, session_id: v.session_id as string, title: v.title as string }
        : null;
    default:
      return null;
  }
}

function tokenFits(reference: Reference, token: string): boolean {
  if (reference.type === "file_reference") return token === `@${reference.path}` || token === `@${JSON.stringify(reference.path)}`;
  return token === mentionToken(reference);
}

/** The mentions of a stored list that still hold for `text`; anything malformed is dropped. */
export function validMentions(value: unknown, text: string): Mention[] {
  if (!Array.isArray(value)) return [];
  const out: Mention[] = [];
  for (const element of value) {
    if (!isObject(element)) continue;
    const { start, end, token, hostId } = element;
    if (!Number.isInteger(start) || !Number.isInteger(end)) continue;
    const s = start as number;
    const e = end as number;
    if (s < 0 || s >= e || e > text.length) continue;
    if (!isText(token) || text.slice(s, e) !== token || !isText(hostId)) continue;
    const reference = readReference(element.reference);
    if (reference === null || !tokenFits(reference, token)) continue;
    out.push({ start: s, end: e, token, hostId, reference });
  }
  out.sort((a, b) => a.start - b.start);
  // Overlapping entries cannot both be right: the first one wins.
  return out.filter((m, i) => i === 0 || m.start >= (out[i - 1] as Mention).end);
}

/** The mention whose token the caret is strictly inside, if any. */
export function mentionAround(mentions: readonly Mention[], caret: number): Mention | undefined {
  return mentions.find((m) => caret > m.start && caret < m.end);
}

export type AtQuery = { start: number; end: number; query: string; quoted: boolean };

const AT_BEFORE = /(^|[\s([{])@("[^"\n]*|[^\s@"`]*)$/;
const BARE_CHAR = /[^\s@"`]/;

/**
 * The "@" query the caret stands in, if any: from the "@" to the end of the word (or of the
 * quoted text) the caret is in.
 */
export function atQuery(text: string, caret: number): AtQuery | null {
  const before = text.slice(0, caret);
  const match = AT_BEFORE.exec(before);
  if (match === null) return null;
  const body = match[2] ?? "";
  const start = caret - body.length - 1;
  const quoted = body.startsWith('"');
  let end = caret;
  if (quoted) {
    while (end < text.length) {
      const ch = text.charAt(end);
      if (ch === "\n") break;
      if (ch === "\\") {
        end = Math.min(text.length, end + 2);
        continue;
      }
      end += 1;
      if (ch === '"') break;
    }
  } else {
    while (end < text.length && BARE_CHAR.test(text.charAt(end))) end++;
  }
  const inner = text.slice(start + 1, end);
  const query = quoted ? inner.slice(1).replace(/"$/, "") : inner;
  return { start, end, query, quoted };
}

const BOUNDARY = /[\s\-_:"'`“”‘’(]/;

/**
 * How well `label` answers `query`: 0 for an empty query or a label that starts with it, 1 when
 * its first occurrence follows a word boundary, 2 anywhere else, null when it does not occur.
 */
export function labelRank(label: string, query: string): number | null {
  const q = query.trim().toLowerCase();
  if (q === "") return 0;
  const l = label.toLowerCase();
  const at = l.indexOf(q);
  if (at < 0) return null;
  if (at === 0) return 0;
  return BOUNDARY.test(label.charAt(at - 1)) ? 1 : 2;
}

/** A query that looks like a path looks for files only. */
export function isPathLike(query: string): boolean {
  return query.includes("/") || query.includes(".");
}

/**
 * The rows of a group that answer `query`, best first (ties keep their order), cut to `limit`;
 * `hidden` is how many more matched.
 */
export function rankGroup<T>(rows: readonly T[], labelOf: (row: T) => string, query: string, limit: number): { rows: T[]; hidden: number } {
  if (isPathLike(query)) return { rows: [], hidden: 0 };
  const ranked: Array<{ row: T; rank: number; at: number }> = [];
  rows.forEach((row, at) => {
    const rank = labelRank(labelOf(row), query);
    if (rank !== null) ranked.push({ row, rank, at });
  });
  ranked.sort((a, b) => a.rank - b.rank || a.at - b.at);
  return { rows: ranked.slice(0, limit).map((r) => r.row), hidden: Math.max(0, ranked.length - limit) };
}

/** The positions of `query`'s characters in `text` as a subsequence (first occurrences), or null. */
export function subsequence(text: string, query: string): number[] | null {
  const t = text.toLowerCase();
  const q = query.toLowerCase();
  const at: number[] = [];
  let from = 0;
  for (const ch of q) {
    const found = t.indexOf(ch, from);
    if (found < 0) return null;
    at.push(found);
    from = found + ch.length;
  }
  return at;
}
