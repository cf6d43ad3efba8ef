// Which list a list was derived from, and the first index at which the two differ. A reducer batch
// records it for the entries array it makes, and every incremental derivation records it for its
// own output, so the next step down the line can restart where things changed instead of at zero.
//
// A record names the list it came from by a number, never by the list itself: holding the older
// list would hold its own record, and that the one before it, so every list a streaming chat ever
// made would stay alive. Lists get their numbers on first use.

type Derivation = { from: number; firstDiff: number };

const derivations = new WeakMap<readonly unknown[], Derivation>();
const ids = new WeakMap<readonly unknown[], number>();
let nextId = 1;

/** A number that stands for `list` as long as it lives, never reused. */
export function listId(list: readonly unknown[]): number {
  let id = ids.get(list);
  if (id === undefined) {
    id = nextId++;
    ids.set(list, id);
  }
  return id;
}

export function recordDerivation(list: readonly unknown[], from: readonly unknown[], firstDiff: number): void {
  derivations.set(list, { from: listId(from), firstDiff: Math.max(0, firstDiff) });
}

/** The first index at which `list` differs from `from` when it was derived directly from it, else undefined. */
export function differenceFrom(list: readonly unknown[], from: readonly unknown[]): number | undefined {
  const derivation = derivations.get(list);
  return derivation !== undefined && derivation.from === ids.get(from) ? derivation.firstDiff : undefined;
}

/** The first index at which `list` differs from the list numbered `from`, when derived directly from it. */
export function differenceFromId(list: readonly unknown[], from: number): number | undefined {
  const derivation = derivations.get(list);
  return derivation !== undefined && derivation.from === from ? derivation.firstDiff : undefined;
}

/** The first index at which the two lists hold different objects (the shorter length when one is a prefix). */
export function firstDifference(a: readonly unknown[], b: readonly unknown[], from = 0): number {
  const n = Math.min(a.length, b.length);
  for (let i = from; i < n; i++) if (a[i] !== b[i]) return i;
  return n;
}
