// Names that reach git or the filesystem of a machine from what a user typed or an issue tracker
// sent: the branch of a new worktree and the name of a new folder. Each check refuses what git or
// the daemon would refuse, so that a leading "-" never reaches git as an option and ".." never
// leads out of a folder.
//
//   branchNameError("-x")      // 'Branch names can’t begin with “-”.'
//   folderNameError("a/b")     // 'A folder name can’t hold “/”.'

export const MAX_BRANCH_BYTES = 255;
export const MAX_FOLDER_NAME_BYTES = 255;

const FORBIDDEN_CHARS = [" ", "~", "^", ":", "?", "*", "[", "\\"];

const byteLength = (text: string): number => new TextEncoder().encode(text).length;

/**
 * Why `name` is not a branch name git takes (`git check-ref-format --branch`, and at most 255
 * bytes), as a sentence to show; null when it is one.
 */
export function branchNameError(name: string): string | null {
  if (name === "") return "Branch names can’t be empty.";
  if (byteLength(name) > MAX_BRANCH_BYTES) return `Branch names can’t be longer than ${MAX_BRANCH_BYTES} bytes.`;
  if (name.startsWith("-")) return "Branch names can’t begin with “-”.";
  if (name === "@" || name === "HEAD") return `“${name}” can’t be a branch name.`;
  for (const ch of name) {
    const code = ch.codePointAt(0) ?? 0;
    if (code < 0x20 || code === 0x7f) return "Branch names can’t hold control characters.";
    if (FORBIDDEN_CHARS.includes(ch)) return ch === " " ? "Branch names can’t hold spaces." : `Branch names can’t hold “${ch}”.`;
  }
  if (name.includes("..")) return "Branch names can’t hold “..”.";
  if (name.includes("@{")) return "Branch names can’t hold “@{”.";
  if (name.startsWith("/") || name.endsWith("/")) return "Branch names can’t begin or end with “/”.";
  if (name.includes("//")) return "Branch names can’t hold “//”.";
  if (name.endsWith(".")) return "Branch names can’t end with “.”.";
  for (const part of name.split("/")) {
    if (part.startsWith(".")) return "No part of a branch name can begin with “.”.";
    if (part.endsWith(".lock")) return "No part of a branch name can end with “.lock”.";
  }
  return null;
}

/** Why `name` cannot be a new folder's name; null when it can. */
export function folderNameError(name: string): string | null {
  if (name === "") return "Give the folder a name.";
  if (name.includes("/")) return "A folder name can’t hold “/”.";
  if (name.includes("..")) return "A folder name can’t hold “..”.";
  if (name === ".") return "“.” can’t be a folder name.";
  if (name.includes("\u0000")) return "A folder name can’t hold a NUL character.";
  if (byteLength(name) > MAX_FOLDER_NAME_BYTES) return `A folder name can’t be longer than ${MAX_FOLDER_NAME_BYTES} bytes.`;
  return null;
}
