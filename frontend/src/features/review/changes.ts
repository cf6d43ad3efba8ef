// What the Changes and Goal sections of a chat show, as pure functions: the checkouts and their
// diffs decoded at the door, the primary checkout, the summary, landed badges, counts, and the
// goal's words and short numbers.

import { z } from "../../shared/schema";
import { branchNameError } from "../../shared/gitNames";
import { primaryCheckout } from "../../shared/checkouts";

export const checkoutSchema = z.object({
  checkout: z.string(),
  repo_root: z.string().optional(),
  is_worktree: z.boolean().optional(),
  branch: z.string().nullable().optional(),
  base_ref: z.string().nullable().optional(),
  landed: z.string().optional(),
  ahead: z.number().optional(),
  dirty: z.boolean().optional(),
  last_touched_ms: z.number().optional(),
});
export type CheckoutRecord = z.infer<typeof checkoutSchema>;

export const changedFileSchema = z.object({ path: z.string(), status: z.string(), unified: z.string() });
export type ChangedFile = z.infer<typeof changedFileSchema>;

export type ChangesEntry = { checkout: CheckoutRecord; files: ChangedFile[] | null; error: string | null };

/** The entries of the diffs query, each decoded alone; an unreadable one becomes an error entry. */
export function decodeEntries(value: unknown): ChangesEntry[] {
  if (!Array.isArray(value)) return [];
  const entries: ChangesEntry[] = [];
  for (const raw of value.slice(0, 100)) {
    const item = z.object({ checkout: checkoutSchema, files: z.array(z.unknown()).nullable(), error: z.string().nullable() }).safeParse(raw);
    if (!item.success) continue;
    const files: ChangedFile[] = [];
    let unreadable = false;
    for (const f of item.data.files ?? []) {
      const file = changedFileSchema.safeParse(f);
      if (file.success) files.push(file.data);
      else unreadable = true;
    }
    entries.push({
      checkout: item.data.checkout,
      files: item.data.files === null ? null : files,
      error: item.data.error ?? (unreadable ? "Some changed files were unreadable." : null),
    });
  }
  return entries;
}

/** The checkout the chat works in: its folder, else its branch, else the one touched last. */
export function primaryEntry(entries: readonly ChangesEntry[], workspacePath: string | null, branch: string | null): ChangesEntry | null {
  return primaryCheckout(entries, (e) => e.checkout, workspacePath, branch);
}

/** A checkout section opens by itself when it is the primary one, not merged, with at most 10 files. */
export function opensByDefault(entry: ChangesEntry, primary: ChangesEntry | null): boolean {
  return entry === primary && entry.checkout.landed !== "merged" && (entry.files?.length ?? 0) <= 10;
}

/** The one base all entries share, or null. */
export function sharedBase(entries: readonly ChangesEntry[]): string | null {
  const bases = new Set(entries.map((e) => e.checkout.base_ref ?? ""));
  if (bases.size !== 1) return null;
  const [only] = bases;
  return only === undefined || only === "" ? null : only;
}

export function summaryText(entries: readonly ChangesEntry[]): { text: string; clean: boolean } {
  const base = sharedBase(entries) ?? "the base branch";
  const withFiles = entries.filter((e) => (e.files?.length ?? 0) > 0);
  if (withFiles.length > 0) {
    const n = withFiles.reduce((sum, e) => sum + (e.files?.length ?? 0), 0);
    const dirty = withFiles.filter((e) => e.checkout.dirty === true).length;
    const tail = dirty === 0 ? "" : dirty === withFiles.length ? ", uncommitted" : ", partly uncommitted";
    return { text: `${n} ${n === 1 ? "file" : "files"} not in ${base} yet${tail}`, clean: false };
  }
  const failed = entries.filter((e) => e.files === null).length;
  if (failed > 0) return { text: `Couldn’t read ${failed} ${failed === 1 ? "branch" : "branches"}`, clean: false };
  return { text: `Clean: nothing left to land in ${base}`, clean: true };
}

export type Badge = { text: string; tone: "green" | "plain"; tooltip: string } | null;

export function landedBadge(c: CheckoutRecord): Badge {
  const base = c.base_ref ?? "the base branch";
  const ahead = c.ahead ?? 0;
  if (c.landed === "nothing" && c.dirty !== true) return null;
  if (c.landed === "merged") return { text: "merged", tone: "green", tooltip: `Every commit on this branch is already in ${base}.` };
  if (c.landed === "nothing" || ahead === 0)
    return { text: "uncommitted", tone: "plain", tooltip: `Uncommitted work, so nothing here is in ${base} yet.` };
  return { text: `${ahead} ahead`, tone: "plain", tooltip: `${ahead} ${ahead === 1 ? "commit" : "commits"} not yet in ${base}.` };
}

export function checkoutName(c: CheckoutRecord): string {
  if (c.branch != null && c.branch !== "") return c.branch;
  return c.checkout.replace(/\/+$/, "").split("/").pop() ?? c.checkout;
}

export const STATUS_LETTERS: Record<string, { tone: string; tooltip: string }> = {
  A: { tone: "text-cx-green", tooltip: "added" },
  M: { tone: "text-cx-yellow", tooltip: "modified" },
  D: { tone: "text-cx-red", tooltip: "deleted" },
  R: { tone: "text-cx-blue", tooltip: "renamed" },
};

// The goal.

const GOAL_WORDS: Record<string, string> = {
  active: "active",
  paused: "paused",
  stalled: "stalled",
  usage_limited: "hit usage limits",
  budget_limited: "hit its token budget",
  complete: "achieved",
  abandoned: "abandoned",
};

export function goalStatusWord(status: string): string {
  return GOAL_WORDS[status] ?? status.replaceAll("_", " ");
}

// Names typed for git.

/** Why a base ref cannot reach git (the branch rules, with "HEAD" allowed); null when it can. */
export function baseRefError(name: string): string | null {
  if (name === "HEAD") return null;
  const why = branchNameError(name);
  return why === null ? null : why.replace(/^Branch names/, "Base refs").replace(/a branch name/, "a base ref");
}
