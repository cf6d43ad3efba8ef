// The checkout a chat works in, among the checkouts its machine lists for it: the review panel
// opens it first and "Open in editor" opens it.
//
//   primaryCheckout(entries, (e) => e.checkout, workspacePath, branch)

export type CheckoutFields = {
  checkout: string;
  branch?: string | null;
  base_ref?: string | null;
  last_touched_ms?: number;
};

/** A checkout on its own base branch: the base folder, which holds no work of the chat's own. */
export function isOwnBase(c: CheckoutFields): boolean {
  if (c.branch == null || typeof c.base_ref !== "string") return false;
  return c.base_ref === c.branch || c.base_ref.endsWith(`/${c.branch}`);
}

/** The chat's folder, else its branch (neither on its own base), else the one touched last, else the folder, else the first. */
export function primaryCheckout<T>(entries: readonly T[], of: (entry: T) => CheckoutFields, workspacePath: string | null, branch: string | null): T | null {
  const own = entries.find((e) => of(e).checkout === workspacePath && !isOwnBase(of(e)));
  if (own !== undefined) return own;
  const onBranch = branch === null ? undefined : entries.find((e) => of(e).branch === branch && !isOwnBase(of(e)));
  if (onBranch !== undefined) return onBranch;
  let latest: T | null = null;
  let latestAt = 0;
  for (const e of entries) {
    const t = of(e).last_touched_ms ?? 0;
    if (t > latestAt) {
      latest = e;
      latestAt = t;
    }
  }
  if (latest !== null) return latest;
  return entries.find((e) => of(e).checkout === workspacePath) ?? entries[0] ?? null;
}
