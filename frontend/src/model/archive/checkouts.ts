// What archiving a chat would make hard to find again: its worktree is removed, so commits not yet
// in the base branch and uncommitted changes are worth a question first.

export type Checkout = {
  checkout: string;
  branch: string | null;
  head: string;
  base_ref: string;
  landed?: string;
  ahead?: number;
  is_worktree?: boolean;
  dirty?: boolean;
  [field: string]: unknown;
};

export function onBaseBranch(c: Pick<Checkout, "branch" | "base_ref">): boolean {
  return c.branch != null && typeof c.base_ref === "string" && (c.base_ref === c.branch || c.base_ref.endsWith(`/${c.branch}`));
}

export function isUnmerged(c: Checkout): boolean {
  return !onBaseBranch(c) && c.landed === "open" && (c.ahead ?? 0) > 0;
}

export function isDirty(c: Checkout): boolean {
  return c.is_worktree === true && c.dirty === true;
}

/** The checkout's name: its branch, else the first 7 characters of its commit. */
export function checkoutName(c: Pick<Checkout, "branch" | "head">): string {
  return c.branch ?? (c.head ?? "").slice(0, 7);
}

export type CheckoutFindings = { unmerged: Checkout[]; dirty: Checkout[]; unchecked: boolean };

/** The answers of a tree's chats (null for a chat whose checkouts could not be read), each checkout path once. */
export function findings(answers: ReadonlyArray<readonly Checkout[] | null>): CheckoutFindings {
  const seen = new Set<string>();
  const out: CheckoutFindings = { unmerged: [], dirty: [], unchecked: false };
  for (const answer of answers) {
    if (answer === null) {
      out.unchecked = true;
      continue;
    }
    for (const c of answer) {
      if (typeof c?.checkout !== "string" || seen.has(c.checkout)) continue;
      seen.add(c.checkout);
      if (isUnmerged(c)) out.unmerged.push(c);
      if (isDirty(c)) out.dirty.push(c);
    }
  }
  return out;
}

export function promptTitle(f: CheckoutFindings): string {
  if (f.unmerged.length === 0 && f.dirty.length === 0) return "Archive without checking branches?";
  if (f.dirty.length > 0) return "Archive with uncommitted changes?";
  return "Archive with unmerged commits?";
}

export const commits = (n: number) => (n === 1 ? "1 commit" : `${n} commits`);

/** "Chat archived", or "Chat and 2 sub-chats archived". */
export function archivedToastText(descendants: number): string {
  if (descendants === 0) return "Chat archived";
  return `Chat and ${descendants} sub-chat${descendants === 1 ? "" : "s"} archived`;
}
