// The web view's storage, with every failure swallowed: storage that is full, switched off or
// throwing on access never stops the page, which then simply keeps its state in memory.

export type Area = "local" | "session";

function area(which: Area): Storage | null {
  try {
    return which === "local" ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

/** The stored text, or null. */
export function readRaw(key: string, which: Area = "local"): string | null {
  try {
    return area(which)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** The parsed value, or undefined when absent, unreadable or failing. */
export function readJson(key: string, which: Area = "local"): unknown {
  const text = readRaw(key, which);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

export function writeRaw(key: string, text: string, which: Area = "local"): void {
  try {
    area(which)?.setItem(key, text);
  } catch {
    // Full or unavailable: the in-memory state goes on.
  }
}

export function writeJson(key: string, value: unknown, which: Area = "local"): void {
  let text: string | undefined;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  if (text !== undefined) writeRaw(key, text, which);
}

export function removeKey(key: string, which: Area = "local"): void {
  try {
    area(which)?.removeItem(key);
  } catch {
    // Nothing to do: the key stays until storage works again.
  }
}

export const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

/** Runs `flush` when the page is being left or hidden; returns the removal. */
export function onPageLeave(flush: () => void): () => void {
  const onHidden = () => {
    if (document.visibilityState === "hidden") flush();
  };
  window.addEventListener("pagehide", flush);
  window.addEventListener("beforeunload", flush);
  document.addEventListener("visibilitychange", onHidden);
  return () => {
    window.removeEventListener("pagehide", flush);
    window.removeEventListener("beforeunload", flush);
    document.removeEventListener("visibilitychange", onHidden);
  };
}
