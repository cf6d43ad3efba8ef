// The ref callback of each drawn row of the transcript list, one per row key so that React does not
// detach and attach it again on every render. The callbacks are made here, away from the list's
// render: a function made inside a render keeps that render's whole scope alive (its rows in range,
// its measurements) for as long as the function is kept.

export type RowNode = HTMLDivElement;

export type RowRefs = {
  /** The row's callback: the same function for a key until `keepOnly` drops the key. */
  refFor(key: string): (node: RowNode | null) => void;
  /** Forgets the callbacks of rows no longer drawn, so the table stays as small as the drawn range. */
  keepOnly(keys: ReadonlySet<string>): void;
  readonly size: number;
};

/** `onNode` gets a row's element when React attaches it and null when it detaches it. */
export function rowRefs(onNode: (key: string, node: RowNode | null) => void): RowRefs {
  const refs = new Map<string, (node: RowNode | null) => void>();
  const make = (key: string) => (node: RowNode | null) => onNode(key, node);
  return {
    refFor(key) {
      let ref = refs.get(key);
      if (ref === undefined) {
        ref = make(key);
        refs.set(key, ref);
      }
      return ref;
    },
    keepOnly(keys) {
      for (const key of refs.keys()) if (!keys.has(key)) refs.delete(key);
    },
    get size() {
      return refs.size;
    },
  };
}
