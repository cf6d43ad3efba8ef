// Branch names for chats that start in a new worktree, made from an issue or from the first
// message. Whatever is made or typed is checked by branchNameError (shared/gitNames.ts) before it
// is sent.
//
//   branchFromMessage(["Fix the login bug!"], 0x1a2b)   // "kest/fix-the-login-bug-1a2b"

/** Lower case, every run of other characters than a–z and 0–9 as one "-", none at the ends. */
function dashed(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

/** The issue rule's slug: accents dropped first, at most `limit` characters, cut back to a word end past half of it. */
export function slug(text: string, limit = 32): string {
  const plain = dashed(text.normalize("NFKD").replace(/[\u0300-\u036f]/g, ""));
  if (plain.length <= limit) return plain;
  let cut = plain.slice(0, limit);
  const dash = cut.lastIndexOf("-");
  if (dash > limit / 2) cut = cut.slice(0, dash);
  return cut.replace(/-+$/, "");
}

export type IssueForBranch = { key: string; number?: number | string | null; title: string; branch_name?: string | null };

/** The branch of a chat started from an issue: the issue's own branch name, else kest/{number}-{slug}. */
export function branchFromIssue(issue: IssueForBranch): string {
  if (typeof issue.branch_name === "string" && issue.branch_name !== "") return issue.branch_name;
  const number = issue.number !== undefined && issue.number !== null && `${issue.number}` !== "" ? `${issue.number}` : issue.key.replace(/^#/, "");
  return `kest/${number}-${slug(issue.title)}`;
}

/** kest/ + the first five words of the message (at most 40 characters, "chat" when none) + "-" + four hex digits of `random`. */
export function branchFromMessage(textParts: readonly string[], random: number): string {
  const words = dashed(textParts.join(" ")).split("-").filter((w) => w !== "").slice(0, 5).join("-");
  const cut = words.slice(0, 40).replace(/-+$/, "");
  const hex = (Math.floor(random) & 0xffff).toString(16).padStart(4, "0");
  return `kest/${cut === "" ? "chat" : cut}-${hex}`;
}

/** A random number 0–65535 for a branch made from the first message. */
export function branchRandom(): number {
  const values = new Uint16Array(1);
  crypto.getRandomValues(values);
  return values[0] ?? 0;
}

