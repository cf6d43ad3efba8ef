// What of a large diff is drawn before the user asks for more: each file up to its first 800
// changes, and further files only until 3000 lines are shown. Also the pure helpers of the diff
// view that its tests read alone: hanging indents, the placeholder height, line selection.

import { lineCount, type Change, type DiffFile, type Hunk } from "./parse";

/** Changes of one file shown before its "Show all" bar. */
export const MAX_FILE_LINES = 800;
/** Once the files shown hold this many lines (at most 800 counted per file), the rest fold. */
export const MAX_DIFF_LINES = 3000;
/** No syntax colouring when more changes than this of one file are shown. */
export const MAX_COLOURED_LINES = 5000;
const MAX_HANG = 16;

/** How many of the files are shown; the rest are folded. The first file is always shown. */
export function shownFileCount(counts: readonly number[]): number {
  let total = 0;
  for (let i = 0; i < counts.length; i++) {
    if (i > 0 && total >= MAX_DIFF_LINES) return i;
    total += Math.min(counts[i] ?? 0, MAX_FILE_LINES);
  }
  return counts.length;
}

/** The hunks holding the first `limit` changes of a file, the last one cut where the limit falls. */
export function cutHunks(hunks: readonly Hunk[], limit: number): Hunk[] {
  const kept: Hunk[] = [];
  let left = limit;
  for (const hunk of hunks) {
    if (left <= 0) break;
    if (hunk.changes.length <= left) {
      kept.push(hunk);
      left -= hunk.changes.length;
    } else {
      kept.push({ content: hunk.content, changes: hunk.changes.slice(0, left) });
      left = 0;
    }
  }
  return kept;
}

export type FileForm = { hunks: Hunk[]; total: number; cut: boolean; coloured: boolean };

/** The form a file is drawn in: whole when small or expanded, else its first 800 changes. */
export function fileForm(file: DiffFile, expanded: boolean): FileForm {
  const total = lineCount(file);
  const cut = !expanded && total > MAX_FILE_LINES;
  const hunks = cut ? cutHunks(file.hunks, MAX_FILE_LINES) : file.hunks;
  const shown = cut ? MAX_FILE_LINES : total;
  return { hunks, total, cut, coloured: shown <= MAX_COLOURED_LINES };
}

/** Columns of white space at the start of a line: a space is one, a tab moves to the next multiple of 4. */
export function leadingColumns(content: string): number {
  let columns = 0;
  for (const ch of content) {
    if (ch === " ") columns += 1;
    else if (ch === "\t") columns = (Math.floor(columns / 4) + 1) * 4;
    else break;
  }
  return columns;
}

/** The hanging-indent class of a line, or null when it does not start with white space. */
export function hangClass(content: string): string | null {
  const k = Math.min(MAX_HANG, leadingColumns(content));
  return k === 0 ? null : `cx-hang-${k}`;
}

/** The rough height in pixels of a diff before it is drawn: 20 px per line of it, plus 2. */
export function estimatedHeight(text: string): number {
  let lines = 0;
  for (const line of text.split("\n")) {
    if (line.startsWith("+++ ") || line.startsWith("--- ")) continue;
    const first = line[0];
    if (first === " " || first === "+" || first === "-" || first === "@") lines += 1;
  }
  return lines * 20 + 2;
}

export function thousands(n: number): string {
  return n.toLocaleString();
}

// Review selection.

export type Side = "old" | "new";

export type Selection = {
  path: string;
  side: Side;
  lineStart: number;
  lineEnd: number;
  excerpt: string;
  keys: string[];
  endKey: string;
};

/** The side and line a change is selected by: deleted lines by their old number, others by their new. */
export function sideOf(change: Change): { side: Side; line: number } {
  if (change.kind === "delete") return { side: "old", line: change.oldLine ?? 0 };
  return { side: "new", line: change.newLine ?? 0 };
}

const MARKS: Record<Change["kind"], string> = { insert: "+", delete: "-", normal: " " };

function excerptLine(change: Change): string {
  return `${MARKS[change.kind]} ${change.content}`;
}

/** The line of `side` a change stands on, or null when it has none there. */
function lineOn(change: Change, side: Side): number | null {
  if (side === "old") return change.kind === "insert" ? null : change.oldLine;
  return change.kind === "delete" ? null : change.newLine;
}

/**
 * The selection after a click on a change's line number. A Shift-click on the same file and side
 * as the current selection extends it over the range; any other click selects the one line.
 */
export function selectLine(
  path: string,
  hunks: readonly Hunk[],
  change: Change,
  shift: boolean,
  current: Selection | null,
): Selection {
  const { side, line } = sideOf(change);
  if (!shift || current === null || current.path !== path || current.side !== side) {
    return { path, side, lineStart: line, lineEnd: line, excerpt: excerptLine(change), keys: [change.key], endKey: change.key };
  }
  const from = Math.min(current.lineStart, line);
  const to = Math.max(current.lineEnd, line);
  const picked: Change[] = [];
  for (const hunk of hunks) {
    for (const c of hunk.changes) {
      const at = lineOn(c, side);
      if (at !== null && at >= from && at <= to) picked.push(c);
    }
  }
  const last = picked[picked.length - 1] ?? change;
  return {
    path,
    side,
    lineStart: from,
    lineEnd: to,
    excerpt: picked.map(excerptLine).join("\n"),
    keys: picked.map((c) => c.key),
    endKey: last.key,
  };
}
