// Unified-diff text as git writes it, read into files, hunks and changes. Hunk headers give the
// line counts, so a deleted line that reads "-- x" is never taken for a file header. Text that is
// not a diff gives null, and the caller shows it plain.
//
//   const files = parseDiff(text);        // [{ type: "modify", oldPath, newPath, hunks }] or null

export type ChangeKind = "insert" | "delete" | "normal";

export type Change = {
  kind: ChangeKind;
  content: string;
  /** The old line number of a deleted or context line, else null. */
  oldLine: number | null;
  /** The new line number of an added or context line, else null. */
  newLine: number | null;
  /** Stable within its file. */
  key: string;
};

export type Hunk = { content: string; changes: Change[] };

export type FileType = "add" | "delete" | "modify" | "rename" | "copy";

export type DiffFile = { type: FileType; oldPath: string; newPath: string; hunks: Hunk[] };

const HUNK_HEADER = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

function stripPrefix(path: string): string {
  const trimmed = path.replace(/\t.*$/, "");
  if (trimmed === "/dev/null") return trimmed;
  const unquoted = trimmed.startsWith('"') && trimmed.endsWith('"') && trimmed.length >= 2 ? trimmed.slice(1, -1) : trimmed;
  return /^[ab]\//.test(unquoted) ? unquoted.slice(2) : unquoted;
}

/** The two paths of a `diff --git a/x b/y` line, when they can be told apart. */
function gitHeaderPaths(rest: string): [string, string] | null {
  const match = /^a\/(.*) b\/(.*)$/.exec(rest);
  if (match === null) return null;
  return [match[1] ?? "", match[2] ?? ""];
}

type Building = { type: FileType; oldPath: string; newPath: string; hunks: Hunk[] };

/** The files of a unified diff, or null when the text is not one. Files without hunks are kept. */
export function parseDiff(text: string): DiffFile[] | null {
  const lines = text.split("\n");
  if (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  const files: Building[] = [];
  let current: Building | null = null;
  let oldLeft = 0;
  let newLeft = 0;
  let oldNo = 0;
  let newNo = 0;
  let hunk: Hunk | null = null;

  const startFile = (oldPath: string, newPath: string): Building => {
    const file: Building = { type: "modify", oldPath, newPath, hunks: [] };
    files.push(file);
    return file;
  };

  for (let i = 0; i < lines.length; i++) {
    const line = (lines[i] ?? "").replace(/\r$/, "");
    if (hunk !== null && (oldLeft > 0 || newLeft > 0)) {
      const mark = line[0];
      const content = line.slice(1);
      let change: Change;
      if (mark === "+" && newLeft > 0) {
        change = { kind: "insert", content, oldLine: null, newLine: newNo, key: `i${newNo}` };
        newNo += 1;
        newLeft -= 1;
      } else if (mark === "-" && oldLeft > 0) {
        change = { kind: "delete", content, oldLine: oldNo, newLine: null, key: `d${oldNo}` };
        oldNo += 1;
        oldLeft -= 1;
      } else if ((mark === " " || line === "") && oldLeft > 0 && newLeft > 0) {
        change = { kind: "normal", content, oldLine: oldNo, newLine: newNo, key: `n${oldNo}-${newNo}` };
        oldNo += 1;
        newNo += 1;
        oldLeft -= 1;
        newLeft -= 1;
      } else if (mark === "\\") {
        continue;
      } else {
        return null;
      }
      hunk.changes.push(change);
      continue;
    }
    if (line.startsWith("\\")) continue;
    if (line.startsWith("diff --git ")) {
      const paths = gitHeaderPaths(line.slice("diff --git ".length));
      current = startFile(paths?.[0] ?? "", paths?.[1] ?? "");
      hunk = null;
      continue;
    }
    if (line.startsWith("--- ") && (lines[i + 1] ?? "").startsWith("+++ ")) {
      const oldPath = stripPrefix(line.slice(4));
      const newPath = stripPrefix((lines[i + 1] ?? "").slice(4));
      if (current === null || current.hunks.length > 0) current = startFile(oldPath, newPath);
      if (oldPath === "/dev/null") current.type = "add";
      else current.oldPath = oldPath;
      if (newPath === "/dev/null") current.type = "delete";
      else current.newPath = newPath;
      if (current.type === "add") current.oldPath = current.oldPath || current.newPath;
      if (current.type === "delete") current.newPath = current.newPath || current.oldPath;
      i += 1;
      hunk = null;
      continue;
    }
    const header = HUNK_HEADER.exec(line);
    if (header !== null) {
      if (current === null) return null;
      oldNo = Number(header[1]);
      oldLeft = header[2] === undefined ? 1 : Number(header[2]);
      newNo = Number(header[3]);
      newLeft = header[4] === undefined ? 1 : Number(header[4]);
      // An empty side starts "before" its first line: "-0,0" adds to an empty file.
      if (oldLeft === 0 && oldNo === 0) oldNo = 1;
      if (newLeft === 0 && newNo === 0) newNo = 1;
      hunk = { content: line, changes: [] };
      current.hunks.push(hunk);
      continue;
    }
    if (current === null) {
      // Text before the first file header is allowed (a commit message); anything else is not a diff.
      continue;
    }
    if (line.startsWith("new file mode")) current.type = "add";
    else if (line.startsWith("deleted file mode")) current.type = "delete";
    else if (line.startsWith("rename from ")) {
      current.type = "rename";
      current.oldPath = line.slice("rename from ".length);
    } else if (line.startsWith("rename to ")) {
      current.type = "rename";
      current.newPath = line.slice("rename to ".length);
    } else if (line.startsWith("copy from ")) {
      current.type = "copy";
      current.oldPath = line.slice("copy from ".length);
    } else if (line.startsWith("copy to ")) {
      current.type = "copy";
      current.newPath = line.slice("copy to ".length);
    }
  }
  if (hunk !== null && (oldLeft > 0 || newLeft > 0)) return null;
  if (files.length === 0) return null;
  return files.map(({ type, oldPath, newPath, hunks }) => ({ type, oldPath, newPath, hunks }));
}

/** The path a file is shown under: the old one for a deleted file, else the new one. */
export function displayPath(file: DiffFile): string {
  if (file.type === "delete") return file.oldPath || file.newPath;
  return file.newPath || file.oldPath;
}

export function lineCount(file: DiffFile): number {
  let count = 0;
  for (const hunk of file.hunks) count += hunk.changes.length;
  return count;
}
