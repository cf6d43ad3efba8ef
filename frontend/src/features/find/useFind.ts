// The find state of one chat view: open or not, the query, the current match and the target the
// transcript scrolls to. The query is kept while the view lives, so reopening shows it again.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { clampIndex, createMatcher, normaliseQuery, stepIndex, type FindMatch } from "./find";

export type FindTarget = { blockKey: string; occurrence: number; query: string; resultIndex: number };

export const FIND_INPUT_ATTRIBUTE = "data-find-input";

export type FindState = {
  open: boolean;
  query: string;
  index: number;
  matches: FindMatch[];
  target: FindTarget | null;
  openFind(): void;
  closeFind(): void;
  setQuery(query: string): void;
  next(): void;
  previous(): void;
};

export function useFind<B extends { key: string }>(blocks: readonly B[], textOf: (block: B) => string): FindState {
  const [open, setOpen] = useState(false);
  const [query, setQueryState] = useState("");
  const [index, setIndex] = useState(0);
  const returnFocus = useRef<Element | null>(null);
  // The caller passes a function that stays the same; a new one starts a fresh match cache.
  const matcher = useMemo(() => createMatcher<B>((b) => b.key, textOf), [textOf]);
  const matches = useMemo(() => (open ? matcher(blocks, query) : []), [open, matcher, blocks, query]);
  const current = clampIndex(index, matches.length);

  const openFind = useCallback(() => {
    const existing = document.querySelector<HTMLInputElement>(`[${FIND_INPUT_ATTRIBUTE}]`);
    if (existing !== null) {
      existing.focus();
      existing.select();
      return;
    }
    returnFocus.current = document.activeElement;
    setOpen(true);
  }, []);

  const closeFind = useCallback(() => {
    setOpen(false);
    const back = returnFocus.current;
    returnFocus.current = null;
    requestAnimationFrame(() => {
      if (back instanceof HTMLElement && back.isConnected) back.focus();
    });
  }, []);

  const setQuery = useCallback((next: string) => {
    setQueryState(next);
    setIndex(0);
  }, []);

  const count = matches.length;
  const next = useCallback(() => setIndex((i) => stepIndex(clampIndex(i, count), count, 1)), [count]);
  const previous = useCallback(() => setIndex((i) => stepIndex(clampIndex(i, count), count, -1)), [count]);

  // The blocks change with new events: the index stays inside the new list.
  useEffect(() => {
    if (index !== current) setIndex(current);
  }, [index, current]);

  const match = open ? matches[current] : undefined;
  const normalised = normaliseQuery(query);
  const target = useMemo<FindTarget | null>(
    () => (match === undefined ? null : { blockKey: match.blockKey, occurrence: match.occurrence, query: normalised, resultIndex: current }),
    [match, normalised, current],
  );

  return { open, query, index: current, matches, target, openFind, closeFind, setQuery, next, previous };
}
