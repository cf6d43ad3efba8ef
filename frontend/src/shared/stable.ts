// Lists rebuilt on every render (ids of the connected machines, say) that effects and memos depend
// on: the hook hands back the array it gave last time while the items are the same, so a
// dependency list can name the list itself instead of a joined key.

import { useState } from "react";

/** The same items in the same order; `same` says when two items are the same (one value unless told). */
export function sameItems<T>(a: readonly T[], b: readonly T[], same: (x: T, y: T) => boolean = Object.is): boolean {
  return a.length === b.length && a.every((item, i) => same(item, b[i] as T));
}

export function useStableList<T>(items: readonly T[]): readonly T[] {
  const [held, setHeld] = useState(items);
  if (held === items || sameItems(held, items)) return held;
  setHeld(items);
  return items;
}
