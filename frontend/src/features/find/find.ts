// Finding text in a chat: matching runs on the searchable text of the transcript's blocks, not on
// what is drawn, so matches in rows that are scrolled away, collapsed or not yet drawn count too.
// Matching is case-insensitive by the locale's rules and finds occurrences left to right without
// overlap; when lower-casing changes a text's length, every match still maps back to whole
// characters of the original text.

export type FindMatch = { blockKey: string; occurrence: number };
export type TextRange = { start: number; end: number };

/** The query as matched: trimmed and lower-cased; "" matches nothing. */
export function normaliseQuery(query: string): string {
  return query.trim().toLocaleLowerCase();
}

type Lowered = { text: string; starts: number[] | null; ends: number[] | null };

/** The lower-cased text, with maps back to the original characters when the length changed. */
function lowered(text: string): Lowered {
  const lower = text.toLocaleLowerCase();
  if (lower.length === text.length) return { text: lower, starts: null, ends: null };
  const starts: number[] = [];
  const ends: number[] = [];
  let out = "";
  let at = 0;
  for (const ch of text) {
    const low = ch.toLocaleLowerCase();
    for (let i = 0; i < low.length; i++) {
      starts.push(at);
      ends.push(at + ch.length);
    }
    out += low;
    at += ch.length;
  }
  return { text: out, starts, ends };
}

/** Where `query` (already normalised) occurs in `text`, in the text's own positions. */
export function occurrences(text: string, query: string): TextRange[] {
  if (query === "") return [];
  const { text: lower, starts, ends } = lowered(text);
  const out: TextRange[] = [];
  let from = 0;
  for (;;) {
    const at = lower.indexOf(query, from);
    if (at < 0) break;
    const end = at + query.length;
    out.push(starts === null || ends === null ? { start: at, end } : { start: starts[at] ?? at, end: ends[end - 1] ?? end });
    from = end;
  }
  return out;
}

export function countOccurrences(text: string, query: string): number {
  return occurrences(text, query).length;
}

/**
 * A matcher that remembers each block's count while the normalised query stays the same; a new
 * query starts afresh.
 */
export function createMatcher<B extends object>(keyOf: (block: B) => string, textOf: (block: B) => string) {
  let cachedQuery: string | null = null;
  let counts = new WeakMap<B, number>();
  return (blocks: readonly B[], query: string): FindMatch[] => {
    const q = normaliseQuery(query);
    if (q !== cachedQuery) {
      cachedQuery = q;
      counts = new WeakMap();
    }
    if (q === "") return [];
    const matches: FindMatch[] = [];
    for (const block of blocks) {
      let n = counts.get(block);
      if (n === undefined) {
        n = countOccurrences(textOf(block), q);
        counts.set(block, n);
      }
      const blockKey = keyOf(block);
      for (let occurrence = 0; occurrence < n; occurrence++) matches.push({ blockKey, occurrence });
    }
    return matches;
  };
}

/** The next index when stepping by `step` through `count` matches, wrapping around. */
export function stepIndex(index: number, count: number, step: 1 | -1): number {
  if (count <= 0) return 0;
  return (((count + index + step) % count) + count) % count;
}

export function clampIndex(index: number, count: number): number {
  return Math.max(0, Math.min(index, count - 1));
}

/** "3 of 12", or "0 of 0". */
export function counterText(index: number, count: number): string {
  return count === 0 ? "0 of 0" : `${clampIndex(index, count) + 1} of ${count}`;
}
