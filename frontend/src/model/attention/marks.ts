// The status marks of a chat that the sidebar, the chat list and the archive share, the order of
// attention between chats, and the usage windows of agent usage displays.

export type ChatMark = "starting" | "needs_action" | "running" | "unread" | "review" | "none";

export const MARK_LABELS: Record<ChatMark, string> = {
  starting: "Starting",
  needs_action: "Waiting for you",
  running: "Working",
  unread: "Unread",
  review: "To review",
  none: "",
};

/** The fields of a chat row that decide its mark and its place. */
export type MarkedRow = {
  pending?: boolean;
  state?: string;
  pendingApprovals?: number;
  hostUp: boolean;
  unread?: boolean;
  lastActivityMs?: number;
};

export function chatMark(row: MarkedRow): ChatMark {
  if (row.pending) return "starting";
  if (row.state === "requires_action" || (row.pendingApprovals ?? 0) > 0) return "needs_action";
  if (row.state === "running" && row.hostUp) return "running";
  if (row.unread) return "unread";
  return "none";
}

const PRECEDENCE: readonly ChatMark[] = ["starting", "needs_action", "running", "unread", "review"];

/** The stronger of two marks; a missing mark loses. */
export function strongerMark(a: ChatMark | undefined | null, b: ChatMark | undefined | null): ChatMark {
  const rank = (m: ChatMark | undefined | null) => {
    const i = m == null ? -1 : PRECEDENCE.indexOf(m);
    return i < 0 ? PRECEDENCE.length : i;
  };
  if (a == null) return b ?? "none";
  if (b == null) return a;
  return rank(a) <= rank(b) ? a : b;
}

export function marksSummary(marks: readonly ChatMark[]): { text: string; mark: ChatMark } {
  const count = (...kinds: ChatMark[]) => marks.filter((m) => kinds.includes(m)).length;
  const waiting = count("needs_action");
  const unread = count("unread");
  const review = count("review");
  const working = count("running", "starting");
  const parts: string[] = [];
  if (waiting > 0) parts.push(`${waiting} waiting`);
  if (unread > 0) parts.push(`${unread} unread`);
  if (review > 0) parts.push(`${review} to review`);
  if (working > 0) parts.push(`${working} working`);
  const mark: ChatMark = waiting > 0 ? "needs_action" : unread > 0 ? "unread" : review > 0 ? "review" : "none";
  return { text: parts.join(" · "), mark };
}

/**
 * The one order of chats by what they ask of the user: 0 needs action, 1 idle and unread, 2
 * running, 3 the rest, 4 a chat whose machine is not up.
 */
export function chatRank(row: MarkedRow): number {
  if (!row.hostUp) return 4;
  if (row.state === "requires_action" || (row.pendingApprovals ?? 0) > 0) return 0;
  if ((row.state ?? "idle") === "idle" && row.unread) return 1;
  if (row.state === "running") return 2;
  return 3;
}

/** A sorted copy: what needs the user first, then newest activity first. */
export function sortByAttention<T extends MarkedRow>(rows: readonly T[]): T[] {
  return [...rows].sort((a, b) => chatRank(a) - chatRank(b) || (b.lastActivityMs ?? 0) - (a.lastActivityMs ?? 0));
}

// Usage windows.

export type UsageKey = "session" | "weekly" | "monthly";

export const USAGE_WINDOWS: ReadonlyArray<{ key: UsageKey; label: string; short: string }> = [
  { key: "session", label: "5 hours", short: "5h" },
  { key: "weekly", label: "Weekly", short: "Week" },
  { key: "monthly", label: "Monthly", short: "Month" },
];

type Usage = Record<string, unknown> | null | undefined;

export function usageWindow(usage: Usage, key: UsageKey): { pct: number; resetsAt: number | null } | undefined {
  const pct = usage?.[`${key}_used_pct`];
  if (typeof pct !== "number") return undefined;
  const resets = usage?.[`${key}_resets_at_ms`];
  return { pct, resetsAt: typeof resets === "number" ? resets : null };
}

export function hasUsage(usage: Usage): boolean {
  return USAGE_WINDOWS.some(({ key }) => usageWindow(usage, key) !== undefined);
}

export function usageWindowsOf(usages: readonly Usage[]): UsageKey[] {
  return USAGE_WINDOWS.filter(({ key }) => usages.some((u) => usageWindow(u, key) !== undefined)).map(({ key }) => key);
}
