// The words of the usage-limit notice: which limit, what happens next, and what the main button does.

import { isObject } from "../../shared/fields";
import { z } from "../../shared/schema";
import { clockTime } from "../../shared/time/words";

export type LimitAlternative = {
  name: string;
  account: string;
  usage: { session_used_pct?: number | null; weekly_used_pct?: number | null } | null;
};

export type LimitWait = {
  window?: string;
  resets_at_ms?: number | null;
  resume_at_ms?: number | null;
  attempts?: number;
  alternatives?: LimitAlternative[] | null;
};

const time = z.number().finite();
const percent = time.nullable().optional().catch(undefined);
const alternativeSchema = z.object({
  name: z.string(),
  account: z.string(),
  usage: z.object({ session_used_pct: percent, weekly_used_pct: percent }).nullable().catch(null),
});

/**
 * The wait of a chat held by its agent's usage limit, as the machine sent it: null when it is not an
 * object; a mistyped field is left out, and an alternative account that cannot be read is dropped.
 */
export function decodeLimitWait(value: unknown): LimitWait | null {
  if (!isObject(value)) return null;
  const wait: LimitWait = {};
  if (typeof value.window === "string") wait.window = value.window;
  for (const field of ["resets_at_ms", "resume_at_ms"] as const) {
    const read = time.nullable().safeParse(value[field]);
    if (read.success) wait[field] = read.data;
  }
  if (typeof value.attempts === "number" && Number.isSafeInteger(value.attempts) && value.attempts >= 0) wait.attempts = value.attempts;
  if (value.alternatives === null) wait.alternatives = null;
  else if (Array.isArray(value.alternatives)) {
    wait.alternatives = value.alternatives.flatMap((entry: unknown) => {
      const read = alternativeSchema.safeParse(entry);
      return read.success ? [read.data] : [];
    });
  }
  return wait;
}

const WINDOWS: Record<string, string> = { session: "5-hour", weekly: "weekly", monthly: "monthly" };

export function windowWord(window: unknown): string {
  return typeof window === "string" ? (WINDOWS[window] ?? "usage") : "usage";
}

const isTime = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export type LimitTexts = { scheduled: boolean; status: string; explanation: string; button: string };

export function limitTexts(wait: LimitWait, now: number): LimitTexts {
  const scheduled = isTime(wait.resume_at_ms);
  const known = isTime(wait.resets_at_ms) && wait.resets_at_ms > now;
  const reset = known ? clockTime(wait.resets_at_ms as number, now) : "";
  const resume = scheduled ? clockTime(wait.resume_at_ms as number, now) : "";
  const word = windowWord(wait.window);
  const status = scheduled ? (known ? `continues at ${resume}` : `checking again at ${resume}`) : known ? `resets at ${reset}` : "paused";
  let explanation: string;
  if (scheduled && known) explanation = `The ${word} limit resets at ${reset}. Kestrane sends “continue” in this chat 30 seconds later.`;
  else if (scheduled) {
    const longer = (wait.attempts ?? 0) > 0 ? ", then waits longer each time it's still limited" : "";
    explanation = `The agent didn't say when its limit resets. Kestrane sends “continue” at ${resume} to check${longer}.`;
  } else if (known) explanation = `The ${word} limit resets at ${reset}. Nothing is sent until you do.`;
  else explanation = "The agent didn't say when its limit resets. Nothing is sent until you do.";
  return { scheduled, status, explanation, button: scheduled ? "Cancel" : known ? "Continue then" : "Continue later" };
}

/** The tooltip of "Continue on <name>". */
export function alternativeTooltip(alternatives: readonly LimitAlternative[]): string {
  const [first, ...rest] = alternatives;
  if (first === undefined) return "";
  let text = first.name;
  const usage = first.usage;
  if (usage === null) text += " · API billing";
  else {
    if (isTime(usage.session_used_pct)) text += ` · 5h ${Math.round(usage.session_used_pct)}%`;
    if (isTime(usage.weekly_used_pct)) text += ` · weekly ${Math.round(usage.weekly_used_pct)}%`;
  }
  text += ". Moves this chat to it and sends “continue”.";
  if (rest.length > 0) text += ` Also free: ${rest.map((a) => a.name).join(", ")}.`;
  return text;
}
