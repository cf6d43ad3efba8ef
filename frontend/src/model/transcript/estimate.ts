// Height estimates of rows before they are measured, so the first jump to the bottom of a long
// chat lands close without drawing every row, and prepended pages keep the visible rows in place.

import type { ContentPart, TranscriptRowData } from "./types";

const LINE = 23;
const CHAR_WIDTH = 6.9;
const MIN_CHARS = 20;
const PARAGRAPH_GAP = 12;
const CODE_LINE = 20;
const CODE_PADDING = 26;
const CODE_MAX = 384;
const TABLE_ROW = 36;
const LIST_EXTRA = 6;
const ONE_LINE = 26;
const HEADING = 35;
const IMAGE = 160;
const BUBBLE_MAX = 560;
const BUBBLE_SHARE = 0.85;
const BUBBLE_PADDING = 24;
const BUBBLE_EXTRA = 16;
const APPROVAL_CARD = 120;
const CHILD_CARD = 96;
const ELAPSED = 22;
const DELIVERY_LINE = 26;

export const DEFAULT_ROW_HEIGHT = 56;

/** The width rows are laid out in, from the scroll container's width. */
export function usableWidth(containerWidth: number): number {
  const inner = containerWidth < 640 ? containerWidth - 32 : containerWidth - 80;
  return Math.min(720, Math.max(240, inner));
}

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const LIST_ITEM = /^\s*(?:[-*+]|\d+[.)])\s/;
const TABLE_SEPARATOR = /^\|?\s*:?-+:?\s*(?:\|\s*:?-*:?\s*)*\|?\s*$/;

/** The opening fence of a line, when it is one: a backtick fence may not hold a backtick in its info. */
export function fenceOf(line: string): { char: string; length: number; info: string } | null {
  const match = FENCE.exec(line);
  if (match === null) return null;
  const run = match[1] as string;
  const info = match[2] as string;
  if (run[0] === "`" && info.includes("`")) return null;
  return { char: run[0] as string, length: run.length, info };
}

export function closesFence(line: string, fence: { char: string; length: number }): boolean {
  const trimmed = line.trim();
  if (trimmed.length < fence.length) return false;
  for (const c of trimmed) if (c !== fence.char) return false;
  return /^ {0,3}\S/.test(line);
}

/** The estimated height of a Markdown text laid out at `width`. */
export function estimateMarkdown(text: string, width: number): number {
  const perLine = Math.max(MIN_CHARS, Math.floor(width / CHAR_WIDTH));
  let total = 0;
  let blocks = 0;
  let paragraph = 0;
  const add = (height: number) => {
    if (blocks > 0) total += PARAGRAPH_GAP;
    total += height;
    blocks += 1;
  };
  const endParagraph = () => {
    if (paragraph > 0) add(Math.ceil(paragraph / perLine) * LINE);
    paragraph = 0;
  };
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i] as string;
    const fence = fenceOf(line);
    if (fence !== null) {
      endParagraph();
      let body = 0;
      let j = i + 1;
      while (j < lines.length && !closesFence(lines[j] as string, fence)) {
        body += 1;
        j += 1;
      }
      add(Math.min(CODE_MAX, body * CODE_LINE + CODE_PADDING));
      i = j;
      continue;
    }
    if (line.trim() === "") {
      endParagraph();
      continue;
    }
    if (line.startsWith("|")) {
      endParagraph();
      if (!TABLE_SEPARATOR.test(line)) add(TABLE_ROW);
      continue;
    }
    if (line.startsWith("#")) {
      endParagraph();
      add(HEADING);
      continue;
    }
    if (LIST_ITEM.test(line)) {
      endParagraph();
      add(Math.ceil(line.length / Math.max(1, perLine - 4)) * LINE + LIST_EXTRA);
      continue;
    }
    paragraph += line.length;
  }
  endParagraph();
  return total;
}

/** Text parts as Markdown plus room for each image; at least one line. */
export function estimateContent(content: readonly ContentPart[], width: number): number {
  let height = 0;
  for (const part of content) {
    if (part.type === "text" && typeof part.text === "string") height += estimateMarkdown(part.text, width);
    else if (part.type === "image") height += IMAGE;
  }
  return Math.max(LINE, height);
}

function bubbleWidth(width: number): number {
  return Math.min(BUBBLE_MAX, width * BUBBLE_SHARE) - BUBBLE_PADDING;
}

/** The estimated height of a row at the usable width, plus the space under it. */
export function estimateRowHeight(row: TranscriptRowData, width: number, spacing = 0): number {
  let height: number;
  switch (row.kind) {
    case "agent":
      height = estimateContent(row.content, width);
      break;
    case "user":
      height = estimateContent(row.content, bubbleWidth(width)) + BUBBLE_EXTRA;
      break;
    case "activity":
      height = ONE_LINE * row.details.length;
      break;
    case "edits":
      height = ONE_LINE + 28 * row.files.length;
      break;
    case "detail":
      height = row.entry.kind === "approval" ? APPROVAL_CARD : ONE_LINE;
      break;
    case "agent_message":
      height =
        22 +
        estimateMarkdown(row.entry.text, bubbleWidth(width)) +
        BUBBLE_EXTRA +
        (row.entry.direction === "out" && row.entry.delivery !== undefined ? DELIVERY_LINE : 0);
      break;
    case "child":
      height = CHILD_CARD;
      break;
    case "elapsed":
      height = ELAPSED;
      break;
    default:
      height = ONE_LINE;
  }
  return Math.round(height) + spacing;
}

const RAIL_KINDS = new Set(["activity", "edits", "worked", "working", "elapsed"]);

export const isRailRow = (row: TranscriptRowData | undefined): boolean => row !== undefined && RAIL_KINDS.has(row.kind);

/** The space under a row: 24 px under the last row, none between two rail rows, 22 px otherwise. */
export function spacingAfter(row: TranscriptRowData, next: TranscriptRowData | undefined): number {
  if (next === undefined) return 24;
  return isRailRow(row) && isRailRow(next) ? 0 : 22;
}

/** Estimates of every row (with spacing) at the container's width. */
export function estimateRows(rows: readonly TranscriptRowData[], containerWidth: number): number[] {
  const width = usableWidth(containerWidth);
  return rows.map((row, i) => estimateRowHeight(row, width, spacingAfter(row, rows[i + 1])));
}
