// The words and measures of the Agents tab's grid: a version cut to its number, the time left to a
// usage window's reset, which windows make columns, how wide the actions column is, and the
// summary line of a machine.

import { USAGE_WINDOWS, usageWindow, type UsageKey } from "../attention/marks";
import { timeAgo } from "../../shared/time/words";

const DOTTED = /\d+(?:\.\d+)+(?:[-+][0-9A-Za-z.+-]*[0-9A-Za-z])?/;

/** "1.2.3-beta.1" out of "agent 1.2.3-beta.1 (build 7)"; the trimmed text when it has no dotted number. */
export function shortVersion(version: string): string {
  return DOTTED.exec(version)?.[0] ?? version.trim();
}

/** "now", "<1m", "42m", "3h 5m", "2d 4h" from whole minutes left. */
export function resetText(resetsAtMs: number, nowMs: number): string {
  const minutes = Math.floor((resetsAtMs - nowMs) / 60_000);
  if (minutes < 0) return "now";
  if (minutes < 1) return "<1m";
  if (minutes >= 1440) return `${Math.floor(minutes / 1440)}d ${Math.floor((minutes % 1440) / 60)}h`;
  if (minutes >= 60) return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
  return `${minutes}m`;
}

export type UsageFigures = Record<string, unknown> | null;

/** The windows at least one signed-in (or not signed-out) agent reports, in the fixed order. */
export function gridWindows(agents: ReadonlyArray<{ auth: string; usage: UsageFigures }>): UsageKey[] {
  const counted = agents.filter((a) => a.auth !== "no");
  return USAGE_WINDOWS.filter(({ key }) => counted.some((a) => usageWindow(a.usage, key) !== undefined)).map(({ key }) => key);
}

export type RowActions = { subscription: boolean; signIn: boolean; options: boolean };

const GAP = 10;

/** The actions column's width, on large screens and below: the widest row's actions side by side. */
export function actionsWidth(rows: readonly RowActions[]): { large: number; small: number } {
  const width = (row: RowActions, large: boolean) => {
    const parts = [row.subscription ? (large ? 98 : 24) : 0, row.signIn ? 66 : 0, row.options ? 22 : 0].filter((w) => w > 0);
    return parts.length === 0 ? 0 : parts.reduce((a, b) => a + b, 0) + GAP * (parts.length - 1);
  };
  return {
    large: Math.max(0, ...rows.map((r) => width(r, true))),
    small: Math.max(0, ...rows.map((r) => width(r, false))),
  };
}

export type UsageRead = { label: string; checkedAtMs: number | null; loading: boolean; stale: string | null };

export type MachineSummary = { text: string; tooltip: string | null };

/** The summary line of a connected machine with its agent rows. */
export function machineSummary(installed: number, reads: readonly UsageRead[], now: number): MachineSummary {
  let text = installed === 1 ? "1 agent" : `${installed} agents`;
  if (reads.some((r) => r.loading)) {
    text += " · checking usage…";
  } else {
    const times = reads.map((r) => r.checkedAtMs).filter((t): t is number => t !== null);
    if (times.length > 0) text += ` · checked ${timeAgo(Math.min(...times), now)}`;
  }
  const stale = reads.filter((r) => r.stale !== null);
  if (stale.length === 0) return { text, tooltip: null };
  text += stale.length === 1 ? " · 1 check failed" : ` · ${stale.length} checks failed`;
  return { text, tooltip: ["Showing the last figures read.", ...stale.map((r) => `${r.label}: ${r.stale}`)].join("\n") };
}

/** The CSS grid columns: the name, one per window, and the actions when there are any. */
export function gridTemplate(nameWidth: number, windows: number, actions: number): string {
  return [`${nameWidth}px`, ...Array.from({ length: windows }, () => "minmax(0,1fr)"), ...(actions > 0 ? [`${actions}px`] : [])].join(" ");
}
