// What a transcript row's controls hold that must outlive the row: the virtual list drops rows
// that scroll out of view, and a question card's typed answers or an edits block's "Undone" must
// be there again when the row comes back. The chat screen owns one store per open chat; a row
// drawn outside a chat (a test, a preview) keeps its state with itself.

import { createContext, createElement, useCallback, useContext, useState, type ReactNode } from "react";
import { createStore, useStore, type StoreApi } from "../../shared/store";

type RowValues = { values: Readonly<Record<string, unknown>> };
export type RowStates = StoreApi<RowValues>;

export function createRowStates(): RowStates {
  return createStore<RowValues>(() => ({ values: {} }));
}

const RowStatesContext = createContext<RowStates | null>(null);

export function RowStatesProvider({ states, children }: { states: RowStates; children: ReactNode }) {
  return createElement(RowStatesContext.Provider, { value: states }, children);
}

/** Like `useState`, kept under `key` in the chat's row store. `key` names the row and the control. */
export function useRowState<T>(key: string, initial: T | (() => T)): [T, (next: T | ((old: T) => T)) => void] {
  const shared = useContext(RowStatesContext);
  const [own] = useState(createRowStates);
  const store = shared ?? own;
  const [first] = useState(initial);
  const held = useStore(store, (s) => s.values[key]);
  // Only this hook writes under `key`, always a T.
  const value = (Object.hasOwn(store.getState().values, key) ? held : first) as T;
  const set = useCallback(
    (next: T | ((old: T) => T)) => {
      store.setState((s) => {
        const old = (Object.hasOwn(s.values, key) ? s.values[key] : first) as T;
        const computed = typeof next === "function" ? (next as (old: T) => T)(old) : next;
        return Object.is(computed, old) ? s : { values: { ...s.values, [key]: computed } };
      });
    },
    [store, key, first],
  );
  return [value, set];
}
