// Lists rebuilt on every render (ids of the connected machines, say) that effects and memos depend
// on: the hook hands back the array it gave last time while the items are the same, so a
// dependency list can name the list itself instead of a joined key.

import { useState } from "react";

export function sameItems<T>(a: readonly T[], b: readonly T[]): boolean {
  return a.length === b.length && a.every((item, i) => Object.is(item, b[i]));
}

export function useStableList<T>(items: readonly T[]): readonly T[] {
  const [held, setHeld] = useState(items);
  if (held === items || sameItems(held, items)) return held;
  setHeld(items);
  return items;
}
