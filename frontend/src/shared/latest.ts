// A handle on the newest value of a prop or callback for listeners and timers that outlive a render.
// It is brought up to date after each commit, before any layout effect runs, never while drawing:
// a render that React throws away must not leave its values behind.

import { useInsertionEffect, useRef, useState } from "react";

export function useLatest<T>(value: T): { readonly current: T } {
  const ref = useRef(value);
  useInsertionEffect(() => {
    ref.current = value;
  });
  return ref;
}

/**
 * A value derived again when `inputs` change, handed its own last result so unchanged parts can
 * be reused (structural sharing). The last result is only a hint for reuse: one from a render that
 * React threw away is still a sound starting point, so it is kept outside React's state.
 */
export function useReusing<I extends readonly unknown[], T>(derive: (previous: T | undefined, ...inputs: I) => T, ...inputs: I): T {
  const [cache] = useState<{ inputs?: I; last?: T }>(() => ({}));
  if (cache.inputs === undefined || cache.inputs.length !== inputs.length || cache.inputs.some((v, i) => !Object.is(v, inputs[i]))) {
    cache.last = derive(cache.last, ...inputs);
    cache.inputs = inputs;
  }
  return cache.last as T;
}
