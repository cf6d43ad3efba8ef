// The short screen transition between views, on the browser's view transitions. The main column
// carries the transition name while the root element has data-screen-motion (see the stylesheet).

import { isNarrow } from "../../platform/bridge/platform";

export type Direction = "forward" | "back";

type ViewTransition = {
  ready: Promise<void>;
  finished: Promise<void>;
  skipTransition(): void;
};

type WithTransitions = Document & { startViewTransition?: (update: () => void) => ViewTransition };

const ATTRIBUTE = "data-screen-motion";
const PAUSE_MS = 100;

let latest = 0;
let running: ViewTransition | null = null;
let rescueInstalled = false;

function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/**
 * While a transition runs its layer covers the page and would swallow clicks: a press on the root
 * element ends the transition and goes to the element under the pointer instead.
 */
function installPointerRescue(): void {
  if (rescueInstalled) return;
  rescueInstalled = true;
  let rescued: HTMLElement | null = null;
  document.addEventListener(
    "pointerdown",
    (event) => {
      if (running === null || !event.isTrusted || event.target !== document.documentElement) return;
      running.skipTransition();
      event.stopPropagation();
      event.preventDefault();
      const under = document.elementFromPoint(event.clientX, event.clientY);
      if (!(under instanceof HTMLElement) || under === document.documentElement) return;
      rescued = under;
      under.dispatchEvent(new PointerEvent("pointerdown", event));
    },
    true,
  );
  document.addEventListener(
    "click",
    (event) => {
      if (rescued === null || event.target !== document.documentElement) return;
      const target = rescued;
      rescued = null;
      event.stopPropagation();
      event.preventDefault();
      target.focus({ preventScroll: true });
      target.click();
    },
    true,
  );
}

/**
 * Holds the new screen's image for a moment on a wide screen, so the old one fades out first. (On a
 * narrow screen the slide starts at once.)
 */
function pauseScreenAnimations(readyAt: number): void {
  if (typeof document.getAnimations !== "function") return;
  const animations = document.getAnimations().filter((animation) => {
    const pseudo = (animation.effect as KeyframeEffect | null)?.pseudoElement ?? "";
    return pseudo.includes("(screen)") && pseudo.includes("-new(");
  });
  for (const animation of animations) animation.pause();
  setTimeout(
    () => {
      for (const animation of animations) animation.play();
    },
    Math.max(0, PAUSE_MS - (performance.now() - readyAt)),
  );
}

/** Applies `update` inside a screen transition, or at once where there is none or motion is unwanted. */
export function runScreenTransition(direction: Direction, update: () => void): void {
  const doc = document as WithTransitions;
  if (typeof doc.startViewTransition !== "function" || reducedMotion()) {
    update();
    return;
  }
  installPointerRescue();
  const number = ++latest;
  const root = document.documentElement;
  root.setAttribute(ATTRIBUTE, direction);
  const transition = doc.startViewTransition.call(doc, update);
  running = transition;
  const narrow = isNarrow();
  transition.ready.then(
    () => {
      if (number === latest && !narrow) pauseScreenAnimations(performance.now());
    },
    () => {},
  );
  transition.finished
    .catch(() => {})
    .then(() => {
      if (number !== latest) return;
      running = null;
      root.removeAttribute(ATTRIBUTE);
    });
}
