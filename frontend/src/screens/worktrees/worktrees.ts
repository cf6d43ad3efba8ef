// What the Worktrees screen derives from the gateway's records and the machine's chats: worktrees
// and merge outcomes decoded at the door, the projects of a machine, the chats of a worktree, and
// the checks of the new-worktree form.

import { z } from "../../shared/schema";
import type { ChatRow } from "../../model/chatlist/rows";
import { branchNameError } from "../../shared/gitNames";
import { countDiffLines } from "../../model/transcript";
import { baseRefError, changedFileSchema, type ChangedFile } from "../../features/review";

export const worktreeSchema = z.object({
  id: z.string(),
  path: z.string(),
  branch: z.string(),
  base_ref: z.string().catch(""),
  status: z.enum(["clean", "dirty", "missing"]).catch("clean"),
});
export type Worktree = z.infer<typeof worktreeSchema>;

/** The readable worktrees of an answer; an absent list counts as empty. */
export function decodeWorktrees(value: unknown): Worktree[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((w) => {
    const r = worktreeSchema.safeParse(w);
    return r.success ? [r.data] : [];
  });
}

export function decodeFiles(value: unknown): ChangedFile[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((f) => {
    const r = changedFileSchema.safeParse(f);
    return r.success ? [r.data] : [];
  });
}

export const mergeOutcomeSchema = z.union([
  z.object({ type: z.literal("merged"), commit: z.string() }),
  z.object({ type: z.literal("conflicts"), files: z.array(z.string()) }),
]);
export type MergeOutcome = z.infer<typeof mergeOutcomeSchema>;

export type Totals = { files: number; added: number; removed: number };

export function diffTotals(files: readonly ChangedFile[]): Totals {
  let added = 0;
  let removed = 0;
  for (const f of files) {
    const c = countDiffLines(f.unified);
    added += c.added;
    removed += c.removed;
  }
  return { files: files.length, added, removed };
}

export type Project = { path: string; label: string; lastUsedMs: number };

/** A machine's projects from its chats: by folder, labelled, newest first. */
export function projectsOf(rows: readonly ChatRow[]): Project[] {
  const byPath = new Map<string, Project & { labelled: boolean }>();
  for (const row of rows) {
    if (row.workspacePath === "") continue;
    const given = row.workspaceLabel?.trim() ?? "";
    const known = byPath.get(row.workspacePath);
    const keep = known !== undefined && (known.labelled || given === "");
    byPath.set(row.workspacePath, {
      path: row.workspacePath,
      label: keep ? known.label : given || lastSegment(row.workspacePath),
      labelled: keep ? known.labelled : given !== "",
      lastUsedMs: Math.max(known?.lastUsedMs ?? 0, row.lastActivityMs),
    });
  }
  return [...byPath.values()].sort((a, b) => b.lastUsedMs - a.lastUsedMs).map(({ path, label, lastUsedMs }) => ({ path, label, lastUsedMs }));
}

function lastSegment(path: string): string {
  return path.replace(/\/+$/, "").split("/").pop() || path;
}

export function projectLabel(rows: readonly ChatRow[], path: string): string {
  return projectsOf(rows).find((p) => p.path === path)?.label ?? lastSegment(path);
}

/** The top-level chats that work in a worktree, newest activity first. */
export function chatsOfWorktree(rows: readonly ChatRow[], project: string, worktree: Worktree): ChatRow[] {
  const inIt = rows.filter((r) => r.workspacePath === worktree.path || (r.workspacePath === project && r.branch === worktree.branch));
  const ids = new Set(inIt.map((r) => r.sessionId));
  return inIt.filter((r) => r.parent?.session_id === undefined || !ids.has(r.parent.session_id)).sort((a, b) => b.lastActivityMs - a.lastActivityMs);
}

/** The chat a branch review sends to: the one in the worktree's folder first. */
export function branchChat(rows: readonly ChatRow[], project: string, worktree: Worktree): ChatRow | null {
  const chats = chatsOfWorktree(rows, project, worktree).filter((r) => r.branch === worktree.branch || r.workspacePath === worktree.path);
  return chats.find((r) => r.workspacePath === worktree.path) ?? chats[0] ?? null;
}

/** The newest chat of the project's own checkout (in the folder, without a branch). */
export function baseChat(rows: readonly ChatRow[], project: string): ChatRow | null {
  return [...rows].filter((r) => r.workspacePath === project && r.branch === null).sort((a, b) => b.lastActivityMs - a.lastActivityMs)[0] ?? null;
}

/** Why the new-worktree form cannot be sent, per field; nulls when it can. */
export function formErrors(branch: string, base: string): { branch: string | null; base: string | null } {
  const b = branch.trim();
  const r = base.trim();
  return { branch: b === "" ? null : branchNameError(b), base: r === "" ? null : baseRefError(r) };
}

export const plural = (n: number, one: string, many: string) => `${n.toLocaleString()} ${n === 1 ? one : many}`;
