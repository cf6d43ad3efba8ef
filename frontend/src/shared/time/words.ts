// How the page writes times: how long ago, a short date, a time of day, a duration.

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** "Mar 4", or "Mar 4, 2023" outside the current year, in the user's locale. */
export function shortDate(then: number, now: number): string {
  const date = new Date(then);
  const sameYear = date.getFullYear() === new Date(now).getFullYear();
  return date.toLocaleDateString(undefined, { month: "short", day: "numeric", ...(sameYear ? {} : { year: "numeric" }) });
}

export function timeAgo(then: number, now: number): string {
  const elapsed = now - then;
  if (elapsed < 45 * SECOND) return "just now";
  const minutes = Math.round(elapsed / MINUTE);
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(elapsed / HOUR);
  if (hours < 24) return hours === 1 ? "1 hour ago" : `${hours} hours ago`;
  const days = Math.round(elapsed / DAY);
  if (days < 2) return "yesterday";
  if (days < 7) return `${days} days ago`;
  return shortDate(then, now);
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** The time of day, with the short date in front when it is not today. */
export function clockTime(then: number, now: number): string {
  const date = new Date(then);
  const time = date.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
  return sameDay(date, new Date(now)) ? time : `${shortDate(then, now)}, ${time}`;
}

/** "2d 3h", "3h 5m", "4m 10s", "12s", "0s": the largest unit and the next one when it is not zero. */
export function formatDuration(ms: number): string {
  const total = Number.isFinite(ms) ? Math.max(0, Math.floor(ms / SECOND)) : 0;
  const units: Array<[number, string]> = [
    [Math.floor(total / 86_400), "d"],
    [Math.floor((total % 86_400) / 3600), "h"],
    [Math.floor((total % 3600) / 60), "m"],
    [total % 60, "s"],
  ];
  const first = units.findIndex(([n]) => n > 0);
  if (first < 0) return "0s";
  const [n, unit] = units[first] as [number, string];
  const next = units[first + 1];
  return next !== undefined && next[0] > 0 ? `${n}${unit} ${next[0]}${next[1]}` : `${n}${unit}`;
}

/** "<1m", "now", "3h 5m", "2d 4h", "12m". */
export function resetIn(ms: number): string {
  if (ms <= 0) return "now";
  if (ms < 60_000) return "<1m";
  const minutes = Math.floor(ms / 60_000);
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes % 60}m`;
  return `${minutes}m`;
}
