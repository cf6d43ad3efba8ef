import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { applyAppearance, currentTheme, subscribeTheme, type Appearance, type Theme } from "./theme";
import { installColorScheme, type ColorScheme } from "./testing";

const root = document.documentElement;

// Mutation records are delivered in a microtask; a macrotask turn is past all of them.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let scheme: ColorScheme;
const cleanups: Array<() => void> = [];

beforeEach(() => {
  scheme = installColorScheme(false);
});

afterEach(() => {
  while (cleanups.length > 0) cleanups.pop()?.();
  scheme.uninstall();
  root.removeAttribute("data-theme");
});

describe("applyAppearance", () => {
  it.each<{ appearance: Appearance; systemDark: boolean; expected: Theme }>([
    { appearance: "light", systemDark: false, expected: "light" },
    { appearance: "light", systemDark: true, expected: "light" },
    { appearance: "dark", systemDark: false, expected: "dark" },
    { appearance: "dark", systemDark: true, expected: "dark" },
    { appearance: "system", systemDark: false, expected: "light" },
    { appearance: "system", systemDark: true, expected: "dark" },
  ])("$appearance with a dark desktop $systemDark gives $expected", ({ appearance, systemDark, expected }) => {
    scheme.setDark(systemDark);
    cleanups.push(applyAppearance(appearance));
    expect(root.getAttribute("data-theme")).toBe(expected);
  });

  it("follows the desktop under system until stopped", () => {
    const stop = applyAppearance("system");
    expect(root.getAttribute("data-theme")).toBe("light");

    scheme.setDark(true);
    expect(root.getAttribute("data-theme")).toBe("dark");
    scheme.setDark(false);
    expect(root.getAttribute("data-theme")).toBe("light");

    stop();
    expect(scheme.listenerCount()).toBe(0);
    scheme.setDark(true);
    expect(root.getAttribute("data-theme")).toBe("light");
  });

  it("does not listen to the desktop for a fixed appearance", () => {
    cleanups.push(applyAppearance("dark"));
    expect(scheme.listenerCount()).toBe(0);
    scheme.setDark(false);
    expect(root.getAttribute("data-theme")).toBe("dark");
  });
});

describe("currentTheme", () => {
  it.each<{ attribute: string | null; expected: Theme }>([
    { attribute: "dark", expected: "dark" },
    { attribute: "light", expected: "light" },
    { attribute: "Dark", expected: "light" },
    { attribute: "", expected: "light" },
    { attribute: null, expected: "light" },
  ])("reads data-theme=$attribute as $expected", ({ attribute, expected }) => {
    if (attribute === null) root.removeAttribute("data-theme");
    else root.setAttribute("data-theme", attribute);
    expect(currentTheme()).toBe(expected);
  });
});

describe("subscribeTheme", () => {
  it("reports changes of meaning, not every write of the attribute", async () => {
    root.setAttribute("data-theme", "light");
    const seen: Theme[] = [];
    cleanups.push(subscribeTheme((theme) => seen.push(theme)));

    const steps: Array<{ step: string; write: () => void; expected: Theme[] }> = [
      { step: "to dark", write: () => root.setAttribute("data-theme", "dark"), expected: ["dark"] },
      { step: "dark again", write: () => root.setAttribute("data-theme", "dark"), expected: [] },
      { step: "unknown value", write: () => root.setAttribute("data-theme", "sepia"), expected: ["light"] },
      { step: "removed", write: () => root.removeAttribute("data-theme"), expected: [] },
      { step: "other attribute", write: () => root.setAttribute("data-idle", ""), expected: [] },
      { step: "dark once more", write: () => root.setAttribute("data-theme", "dark"), expected: ["dark"] },
    ];
    for (const { step, write, expected } of steps) {
      seen.length = 0;
      write();
      await settle();
      expect(seen, step).toEqual(expected);
    }
    root.removeAttribute("data-idle");
  });

  it("shares one observer, made for the first subscriber and removed with the last", async () => {
    const counts = countObservers();
    const a = vi.fn();
    const b = vi.fn();

    const stopA = subscribeTheme(a);
    const stopB = subscribeTheme(b);
    expect(counts.created).toBe(1);

    stopA();
    stopA(); // a second call must not end someone else's subscription
    root.setAttribute("data-theme", "dark");
    await settle();
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledWith("dark");
    expect(counts.disconnected).toBe(0);

    stopB();
    expect(counts.disconnected).toBe(1);
    root.setAttribute("data-theme", "light");
    await settle();
    expect(b).toHaveBeenCalledTimes(1);

    // A later subscriber gets a fresh observer that starts from the current palette.
    const c = vi.fn();
    cleanups.push(subscribeTheme(c));
    expect(counts.created).toBe(2);
    root.setAttribute("data-theme", "dark");
    await settle();
    expect(c).toHaveBeenCalledWith("dark");
  });

  it("does not call a listener that another one removed during the same change", async () => {
    const late = vi.fn();
    let stopLate = () => {};
    cleanups.push(subscribeTheme(() => stopLate()));
    stopLate = subscribeTheme(late);

    root.setAttribute("data-theme", "dark");
    await settle();
    expect(late).not.toHaveBeenCalled();
  });
});

/** Counts the observers the module makes and ends, while still observing for real. */
function countObservers() {
  const counts = { created: 0, disconnected: 0 };
  const Real = globalThis.MutationObserver;
  class Counting extends Real {
    constructor(callback: MutationCallback) {
      super(callback);
      counts.created++;
    }
    override disconnect(): void {
      counts.disconnected++;
      super.disconnect();
    }
  }
  vi.stubGlobal("MutationObserver", Counting);
  cleanups.push(() => vi.unstubAllGlobals());
  return counts;
}
