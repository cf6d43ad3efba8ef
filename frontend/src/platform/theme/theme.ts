// The colour theme: which of the two palettes the root element shows, and how script code that draws
// theme-dependent things (agent icons, terminal colours) learns about it.
//
//   const stop = applyAppearance("system");   // follows the desktop until stop() is called
//   const unsubscribe = subscribeTheme((theme) => redraw(theme));
//
// The stylesheet switches every --cx-* variable on the root element's data-theme attribute, so
// setting that attribute is all a theme change takes.

/** The user's appearance setting. */
export type Appearance = "light" | "dark" | "system";

/** The palette in force. */
export type Theme = "light" | "dark";

const DARK_QUERY = "(prefers-color-scheme: dark)";
const ATTRIBUTE = "data-theme";

function rootElement(): HTMLElement {
  return document.documentElement;
}

/**
 * Puts `data-theme` on the root element for `appearance`. With "system" the value comes from the
 * desktop's colour-scheme preference and keeps following it; the returned function stops that.
 * Call it whenever the setting changes, before applying the new one.
 */
export function applyAppearance(appearance: Appearance): () => void {
  const root = rootElement();
  if (appearance !== "system") {
    root.setAttribute(ATTRIBUTE, appearance);
    return () => {};
  }
  const query = window.matchMedia(DARK_QUERY);
  const follow = () => root.setAttribute(ATTRIBUTE, query.matches ? "dark" : "light");
  follow();
  query.addEventListener("change", follow);
  return () => query.removeEventListener("change", follow);
}

/** The palette the root element shows now: "dark" only for data-theme="dark". */
export function currentTheme(): Theme {
  return rootElement().getAttribute(ATTRIBUTE) === "dark" ? "dark" : "light";
}

type Subscription = { listener: (theme: Theme) => void };

// One observer serves every subscriber; it exists only while someone listens.
const subscriptions = new Set<Subscription>();
let observer: MutationObserver | null = null;
let lastTheme: Theme = "light";

function notify(): void {
  const theme = currentTheme();
  if (theme === lastTheme) return;
  lastTheme = theme;
  // A listener may unsubscribe itself or others; those removed meanwhile are not called.
  for (const subscription of [...subscriptions]) {
    if (subscriptions.has(subscription)) subscription.listener(theme);
  }
}

/**
 * Calls `listener` with the new palette whenever the root element's data-theme changes what it
 * means. Returns the function that ends this subscription; calling it again does nothing.
 */
export function subscribeTheme(listener: (theme: Theme) => void): () => void {
  const subscription: Subscription = { listener };
  subscriptions.add(subscription);
  if (observer === null) {
    lastTheme = currentTheme();
    observer = new MutationObserver(notify);
    observer.observe(rootElement(), { attributes: true, attributeFilter: [ATTRIBUTE] });
  }
  return () => {
    if (!subscriptions.delete(subscription)) return;
    if (subscriptions.size === 0 && observer !== null) {
      observer.disconnect();
      observer = null;
    }
  };
}
