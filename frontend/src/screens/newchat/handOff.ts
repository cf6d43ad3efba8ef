// The hand-off from the new-chat screen to the chat: a copy of the sent text lies over the composer
// box and flies to the user's bubble in the chat once that shows, or fades away when none shows
// in time. Purely visual; nothing waits for it.
//
//   flyToBubble(text, composerBox.querySelector("[data-composer]"));

import { USER_BUBBLE_SELECTOR } from "../../features/transcript";

const BUBBLE_WAIT_MS = 750;
const FADE_MS = 200;
const FLY_MS = 340;
const FLY_EASING = "cubic-bezier(0.2, 0.7, 0.2, 1)";

function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/** The newest user bubble once it is laid out, or null after `limitMs`. */
function waitForBubble(limitMs: number): Promise<HTMLElement | null> {
  const until = performance.now() + limitMs;
  return new Promise((resolve) => {
    const look = () => {
      const all = document.querySelectorAll<HTMLElement>(USER_BUBBLE_SELECTOR);
      const newest = all[all.length - 1];
      if (newest !== undefined) {
        const r = newest.getBoundingClientRect();
        if (r.width > 0 && r.height > 0) return resolve(newest);
      }
      if (performance.now() >= until) return resolve(null);
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
}

const boxFrame = (r: DOMRect) => ({ top: `${r.top}px`, left: `${r.left}px`, width: `${r.width}px`, height: `${r.height}px` });

/** Lays the copy over `box` and animates it; call it right before navigating to the chat. */
export function flyToBubble(text: string, box: Element | null): void {
  if (text.trim() === "" || box === null || prefersReducedMotion()) return;
  const from = box.getBoundingClientRect();
  const look = getComputedStyle(box);
  const copy = document.createElement("div");
  copy.setAttribute("aria-hidden", "true");
  copy.textContent = text;
  Object.assign(copy.style, {
    position: "fixed",
    ...boxFrame(from),
    zIndex: "1000",
    pointerEvents: "none",
    boxSizing: "border-box",
    overflow: "hidden",
    whiteSpace: "pre-wrap",
    padding: "8px 12px",
    fontSize: "14px",
    lineHeight: "22px",
    borderRadius: look.borderRadius,
    border: look.border,
    background: look.backgroundColor,
    color: look.color,
  });
  document.body.appendChild(copy);
  if (typeof copy.animate !== "function") {
    copy.remove();
    return;
  }

  void waitForBubble(BUBBLE_WAIT_MS).then((bubble) => {
    if (bubble === null) {
      const fade = copy.animate([{ opacity: 1, transform: "translateY(0)" }, { opacity: 0, transform: "translateY(-8px)" }], { duration: FADE_MS, fill: "forwards" });
      fade.onfinish = () => copy.remove();
      fade.oncancel = () => copy.remove();
      return;
    }
    const to = bubble.getBoundingClientRect();
    const fly = copy.animate(
      [
        { ...boxFrame(from), opacity: 1, offset: 0 },
        { ...boxFrame(to), opacity: 1, offset: 0.8 },
        { ...boxFrame(to), opacity: 0, offset: 1 },
      ],
      { duration: FLY_MS, easing: FLY_EASING, fill: "forwards" },
    );
    const reveal = bubble.animate([{ opacity: 0, offset: 0 }, { opacity: 0, offset: 0.8 }, { opacity: 1, offset: 1 }], { duration: FLY_MS, easing: FLY_EASING });
    const done = () => {
      copy.remove();
      reveal.cancel();
    };
    fly.onfinish = done;
    fly.oncancel = done;
  });
}
