// Which list a list was derived from, and the first index at which the two differ. A reducer batch
// records it for the entries array it makes, and every incremental derivation records it for its
// own output, so the next step down the line can restart where things changed instead of at zero.

export type Derivation = { from: readonly unknown[]; firstDiff: number };

const derivations = new WeakMap<readonly unknown[], Derivation>();

export function recordDerivation(list: readonly unknown[], from: readonly unknown[], firstDiff: number): void {
  derivations.set(list, { from, firstDiff: Math.max(0, firstDiff) });
}

export function derivationOf(list: readonly unknown[]): Derivation | undefined {
  return derivations.get(list);
}

/** The first index at which the two lists hold different objects (the shorter length when one is a prefix). */
export function firstDifference(a: readonly unknown[], b: readonly unknown[], from = 0): number {
  const n = Math.min(a.length, b.length);
  for (let i = from; i < n; i++) if (a[i] !== b[i]) return i;
  return n;
}
