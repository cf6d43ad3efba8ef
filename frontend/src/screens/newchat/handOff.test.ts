import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flyToBubble } from "./handOff";

type Played = { element: Element; keyframes: Keyframe[]; options: KeyframeAnimationOptions; animation: { onfinish: (() => void) | null; oncancel: (() => void) | null; cancel: () => void } };

const rect = (top: number, left: number, width: number, height: number) => ({ top, left, width, height, x: left, y: top, right: left + width, bottom: top + height, toJSON: () => ({}) }) as DOMRect;

let played: Played[] = [];
let reduced = false;

beforeEach(() => {
  played = [];
  reduced = false;
  document.body.innerHTML = "";
  vi.stubGlobal("requestAnimationFrame", (step: FrameRequestCallback) => setTimeout(() => step(performance.now()), 5));
  vi.stubGlobal("matchMedia", (query: string) => ({ matches: reduced && query.includes("reduced-motion"), media: query }));
  Element.prototype.animate = function (this: Element, keyframes: Keyframe[], options: KeyframeAnimationOptions) {
    const animation = { onfinish: null, oncancel: null, cancel: () => {} };
    played.push({ element: this, keyframes, options, animation });
    return animation as unknown as Animation;
  } as typeof Element.prototype.animate;
});
afterEach(() => {
  vi.unstubAllGlobals();
  // @ts-expect-error jsdom has no animations of its own
  delete Element.prototype.animate;
});

function composerBox(): HTMLElement {
  const box = document.createElement("div");
  box.getBoundingClientRect = () => rect(600, 20, 700, 90);
  document.body.appendChild(box);
  return box;
}

const copies = () => [...document.body.children].filter((e) => e.getAttribute("aria-hidden") === "true");

describe("the hand-off", () => {
  it("fades the copy out and up when no bubble shows in time, then removes it", async () => {
    flyToBubble("Fix the login bug!", composerBox());
    expect(copies().map((c) => c.textContent)).toEqual(["Fix the login bug!"]);
    await vi.waitFor(() => expect(played).toHaveLength(1), { timeout: 3000 });
    expect(played[0]?.options.duration).toBe(200);
    expect(played[0]?.keyframes.at(-1)).toMatchObject({ opacity: 0, transform: "translateY(-8px)" });
    played[0]?.animation.onfinish?.();
    expect(copies()).toEqual([]);
  });

  it("flies the copy to the newest user bubble and reveals the bubble at the end", async () => {
    flyToBubble("Hello", composerBox());
    const bubble = document.createElement("div");
    bubble.setAttribute("data-user-bubble", "");
    bubble.getBoundingClientRect = () => rect(100, 300, 200, 40);
    document.body.appendChild(bubble);
    await vi.waitFor(() => expect(played).toHaveLength(2), { timeout: 3000 });
    const [fly, reveal] = played;
    expect(fly?.options).toMatchObject({ duration: 340, easing: "cubic-bezier(0.2, 0.7, 0.2, 1)" });
    expect(fly?.keyframes[1]).toMatchObject({ top: "100px", left: "300px", width: "200px", height: "40px", offset: 0.8 });
    expect(reveal?.element).toBe(bubble);
    fly?.animation.onfinish?.();
    expect(copies()).toEqual([]);
  });

  it.each([
    ["the user prefers reduced motion", "Hello", true],
    ["the text is blank", "  \n", false],
  ])("does nothing when %s", (_name, text, prefersReduced) => {
    reduced = prefersReduced;
    flyToBubble(text, composerBox());
    expect(copies()).toEqual([]);
    expect(played).toEqual([]);
  });
});
