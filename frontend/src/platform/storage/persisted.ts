// The storage adapter of every persisted store: the store reads its key once when it is made, and
// from then on each change writes the store's bare form (no version, no wrapper) under the key,
// at once or after a delay that joins a burst of changes into one write.
//
//   const store = persistedStore("gw.onboarded", { onboarded: false }, (set) => ({ ... }), {
//     toBare: (s) => s.onboarded,
//     fromBare: (v) => (typeof v === "boolean" ? { onboarded: v } : {}),
//   });

import { createStore, type StoreApi } from "../../shared/store";
import { readJson, removeKey, writeJson } from "./storage";

export type PersistOptions<S, B> = {
  /** What is stored: only the persisted part of the state. */
  toBare: (state: S) => B;
  /** The fields a stored value gives, merged over the defaults; checked field by field. */
  fromBare: (value: unknown) => Partial<S>;
  /** Joins a burst of changes into one write of the last state. */
  writeDelayMs?: number;
};

export type PersistedStorage<S> = {
  /** The defaults with what the key holds merged over them (top-level fields only). Never writes. */
  read(defaults: S): S;
  /** Writes every later change of `store`; returns the removal. */
  attach(store: StoreApi<S>): () => void;
  /** Carries out a pending delayed write now. */
  flush(): void;
  /** Cancels a pending write and removes the key. */
  remove(): void;
};

export function persistedStorage<S, B>(key: string, options: PersistOptions<S, B>): PersistedStorage<S> {
  let pending: { state: S } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let leaveHooked = false;

  const write = (state: S) => writeJson(key, options.toBare(state));

  const flush = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const next = pending;
    pending = null;
    if (next !== null) write(next.state);
  };

  const hookLeave = () => {
    if (leaveHooked || typeof window === "undefined") return;
    leaveHooked = true;
    window.addEventListener("pagehide", flush);
    window.addEventListener("beforeunload", flush);
  };

  return {
    read(defaults) {
      const stored = readJson(key);
      if (stored === undefined) return defaults;
      return { ...defaults, ...options.fromBare(stored) };
    },
    attach(store) {
      return store.subscribe((state) => {
        if (options.writeDelayMs === undefined) {
          write(state);
          return;
        }
        hookLeave();
        pending = { state };
        if (timer !== null) clearTimeout(timer);
        timer = setTimeout(flush, options.writeDelayMs);
      });
    },
    flush,
    remove() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      pending = null;
      removeKey(key);
    },
  };
}

/**
 * A store whose state starts from `defaults` merged with what `key` holds, and whose changes are
 * written back. `actions` builds the update functions.
 */
export function persistedStore<S extends object, A extends object, B>(
  key: string,
  defaults: S,
  actions: (set: (partial: Partial<S>) => void, get: () => S) => A,
  options: PersistOptions<S, B>,
): StoreApi<S & A> & { storage: PersistedStorage<S> } {
  const storage = persistedStorage<S, B>(key, options);
  const initial = storage.read(defaults);
  const store = createStore<S & A>()((set, get) => ({ ...initial, ...actions((partial) => set(partial as Partial<S & A>), get) }));
  storage.attach(store as unknown as StoreApi<S>);
  return Object.assign(store, { storage });
}
