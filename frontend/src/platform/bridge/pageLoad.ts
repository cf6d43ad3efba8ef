// The id of this load of the page. The native side tells page loads apart by it: a request under a
// new id releases the previous load's subscriptions, and the newest event registration wins. It
// lives on the global object so that a module evaluated twice in one document keeps the first id.

type WithPageLoad = { __kestranePageLoad?: unknown };

function makePageLoadId(): string {
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

/** The page-load id, made on first use. */
export function pageLoadId(): string {
  const global = globalThis as WithPageLoad;
  if (typeof global.__kestranePageLoad !== "string") global.__kestranePageLoad = makePageLoadId();
  return global.__kestranePageLoad as string;
}

/** Made while the modules load, before anything is sent. */
export const PAGE_LOAD_ID: string = pageLoadId();
