// Marking the current match inside a drawn row with the CSS custom highlight "transcript-find".
// The row's text nodes are joined and matched with the same rules as the blocks; a row that shows
// fewer occurrences than its block holds gets its last one. Without CSS highlights nothing is
// marked, and the row itself still carries the current-match marker.

import { normaliseQuery, occurrences } from "./find";

export const HIGHLIGHT_NAME = "transcript-find";

type HighlightRegistry = { set(name: string, highlight: unknown): void; delete(name: string): void };
type HighlightCtor = new (...ranges: Range[]) => unknown;

function registry(): { highlights: HighlightRegistry; Highlight: HighlightCtor } | null {
  const css = (globalThis as { CSS?: { highlights?: HighlightRegistry } }).CSS;
  const Highlight = (globalThis as { Highlight?: HighlightCtor }).Highlight;
  return css?.highlights !== undefined && Highlight !== undefined ? { highlights: css.highlights, Highlight } : null;
}

function textNodes(root: Node): Text[] {
  const out: Text[] = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) out.push(node as Text);
  return out;
}

/** The DOM range of the occurrence in `root`'s text, or null when the text holds none. */
export function occurrenceRange(root: Node, query: string, occurrence: number): Range | null {
  const nodes = textNodes(root);
  const joined = nodes.map((n) => n.data).join("");
  const found = occurrences(joined, normaliseQuery(query));
  if (found.length === 0) return null;
  const target = found[Math.min(occurrence, found.length - 1)];
  if (target === undefined) return null;
  const range = document.createRange();
  let offset = 0;
  let started = false;
  for (const node of nodes) {
    const end = offset + node.data.length;
    if (!started && target.start < end) {
      range.setStart(node, target.start - offset);
      started = true;
    }
    if (started && target.end <= end) {
      range.setEnd(node, target.end - offset);
      return range;
    }
    offset = end;
  }
  return null;
}

/** Highlights the occurrence and scrolls it into view; false when there is nothing to mark. */
export function showFindHighlight(root: Element, query: string, occurrence: number): boolean {
  const range = occurrenceRange(root, query, occurrence);
  if (range === null) return false;
  const css = registry();
  if (css !== null) css.highlights.set(HIGHLIGHT_NAME, new css.Highlight(range));
  const element = range.startContainer.parentElement;
  element?.scrollIntoView?.({ block: "nearest" });
  return true;
}

export function clearFindHighlight(): void {
  registry()?.highlights.delete(HIGHLIGHT_NAME);
}
