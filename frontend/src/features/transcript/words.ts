// Time texts of the transcript: the duration in words of elapsed rows and the session hover.

/** "1 hour 2 minutes 5 seconds", "3 minutes", "0 seconds": non-zero parts of whole seconds. */
export function durationWords(ms: number): string {
  const total = Number.isFinite(ms) ? Math.max(0, Math.floor(ms / 1000)) : 0;
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  const part = (n: number, unit: string) => `${n} ${unit}${n === 1 ? "" : "s"}`;
  const parts: string[] = [];
  if (hours > 0) parts.push(part(hours, "hour"));
  if (minutes > 0) parts.push(part(minutes, "minute"));
  if (seconds > 0 || parts.length === 0) parts.push(part(seconds, "second"));
  return parts.join(" ");
}
