import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterAll, afterEach } from "vitest";
import { createShellDouble, type ShellDouble } from "./shellDouble";

// The page runs inside the shell in production, so the tests do too: the double is in place before
// any of the page's modules is evaluated. Tests of the ordinary-browser paths remove it and load
// the modules afresh.
const browserLike = typeof window !== "undefined";
if (browserLike && window.__KEST_IPC__ === undefined) window.__KEST_IPC__ = createShellDouble();

// What the headless UI primitives use of the browser and jsdom leaves out.
class NoResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
if (browserLike) {
  window.ResizeObserver ??= NoResizeObserver as unknown as typeof ResizeObserver;
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => {};
  Element.prototype.scrollIntoView ??= () => {};
}

// findBy… and waitFor wait this long for their condition (under the 30 s a test may take, see the
// Vite configuration): the suite runs beside the native tests on a loaded machine, where what settles
// in milliseconds alone can take seconds.
configure({ asyncUtilTimeout: 10_000 });

// A toast that was closing when its Toaster went removes itself 200 ms later, a timer that the
// unmount leaves; fired after the file's environment is gone, React finds no window and the run
// reports an uncaught error. A file that showed toasts waits for those timers before it ends.
const TOAST_REMOVAL_MS = 200;
let toastsShown = false;

// Without test globals Testing Library cannot register its own clean-up.
afterEach(() => {
  if (browserLike && document.querySelector("[data-sonner-toaster]") !== null) toastsShown = true;
  cleanup();
  if (browserLike) (window.__KEST_IPC__ as ShellDouble | undefined)?.reset?.();
});

afterAll(async () => {
  if (toastsShown) await new Promise((done) => setTimeout(done, TOAST_REMOVAL_MS + 50));
});
