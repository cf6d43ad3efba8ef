// Hands one value to a list of listeners so that none can starve the others: a listener that
// throws is skipped past, and its error is raised again on its own microtask, where the page's
// error reports see it.

export function rethrowLater(error: unknown): void {
  queueMicrotask(() => {
    throw error;
  });
}

/**
 * Calls each listener of `snapshot` that `stillSubscribed` accepts at the moment of its turn, in
 * order, with `value`.
 */
export function fanOut<T>(
  snapshot: ReadonlyArray<(value: T) => void>,
  value: T,
  stillSubscribed: (listener: (value: T) => void) => boolean,
): void {
  for (const listener of snapshot) {
    if (!stillSubscribed(listener)) continue;
    try {
      listener(value);
    } catch (error) {
      rethrowLater(error);
    }
  }
}
