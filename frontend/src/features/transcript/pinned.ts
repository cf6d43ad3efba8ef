// Which user request is pinned above the transcript: the last one whose bubble has wholly passed
// the line under the container's top. It is found from the positions the list already knows, so
// that a scroll never has to read the layout for it.

/** Where a row's bubble lies in the list, in list pixels. */
export type Span = { top: number; bottom: number };

export type PinnedQuery = {
  /** The list's scroll offset. */
  offset: number;
  /** Below this offset nothing is pinned: the first request is still in sight. */
  from: number;
  /** How far under the top of the view the line lies. */
  line: number;
  /** Indexes of the rows that can be pinned, ascending. */
  tracked: readonly number[];
  /** The first row drawn: the rows before it are all above the view. */
  first: number;
  /** The bubble of a drawn row, or null for a row not drawn. */
  bubble: (index: number) => Span | null;
};

/** The position in `tracked` of the pinned row, or null when none is. */
export function pinnedAt({ offset, from, line, tracked, first, bubble }: PinnedQuery): number | null {
  if (offset < from || tracked.length === 0) return null;
  let lo = 0;
  let hi = tracked.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((tracked[mid] as number) < first) lo = mid + 1;
    else hi = mid;
  }
  // The last request above the drawn rows has passed the line; a drawn one may have passed it too,
  // and one that the line crosses is being read: nothing is pinned then.
  let pinned: number | null = lo > 0 ? lo - 1 : null;
  const at = offset + line;
  for (let k = lo; k < tracked.length; k++) {
    const span = bubble(tracked[k] as number);
    if (span === null || span.top > at) break;
    pinned = span.bottom > at ? null : k;
  }
  return pinned;
}
