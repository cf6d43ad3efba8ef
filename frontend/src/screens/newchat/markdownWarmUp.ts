// A new chat's first answer is the page's first Markdown when no chat was opened before: its
// drawing would also pay for compiling the renderer's code. While the new-chat screen waits for the
// first message, a sample text goes through the renderer once in idle time instead.
//
//   useEffect(() => warmMarkdownWhenIdle(), []);

import { loadRenderer, prepareMarkdown } from "../../ui/markdown";

export const WARM_UP_TEXT = "A **short** answer with `code`, *emphasis* and a [link](https://example.com).\n\n- one\n- two\n\n1. first";
const IDLE_FALLBACK_MS = 500;

let warmed = false;

/** Renders the sample once per page when the browser is idle; the returned function cancels a wait. */
export function warmMarkdownWhenIdle(): () => void {
  if (warmed || typeof window === "undefined") return () => {};
  let cancelled = false;
  const run = () => {
    if (cancelled || warmed) return;
    warmed = true;
    loadRenderer().then(
      () => prepareMarkdown(WARM_UP_TEXT),
      () => {
        warmed = false;
      },
    );
  };
  if (typeof window.requestIdleCallback === "function") {
    const id = window.requestIdleCallback(run);
    return () => {
      cancelled = true;
      window.cancelIdleCallback(id);
    };
  }
  const timer = setTimeout(run, IDLE_FALLBACK_MS);
  return () => {
    cancelled = true;
    clearTimeout(timer);
  };
}
