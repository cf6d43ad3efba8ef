import { describe, expect, it, vi } from "vitest";
import { isNarrow, mediaList, NARROW_QUERY, NO_HOVER_QUERY, noHover, platformOf } from "./platform";

const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const IPHONE = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15";
const ANDROID = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile";
const WINDOWS = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)";

describe("platformOf", () => {
  const rows = [
    {
      name: "the Linux shell",
      facts: { userAgent: LINUX, maxTouchPoints: 0, inShell: true },
      expected: { isPhoneOrTablet: false, isAndroid: false, isMac: false, isShellMac: false, isShellWindows: false, isDesktop: true, isShellComputer: true },
    },
    {
      name: "Linux in an ordinary browser",
      facts: { userAgent: LINUX, maxTouchPoints: 0, inShell: false },
      expected: { isPhoneOrTablet: false, isAndroid: false, isMac: false, isShellMac: false, isShellWindows: false, isDesktop: true, isShellComputer: false },
    },
    {
      name: "a Mac in the shell",
      facts: { userAgent: MAC, maxTouchPoints: 0, inShell: true },
      expected: { isPhoneOrTablet: false, isAndroid: false, isMac: true, isShellMac: true, isShellWindows: false, isDesktop: true, isShellComputer: true },
    },
    {
      name: "an iPad that reports itself as a Mac",
      facts: { userAgent: MAC, maxTouchPoints: 5, inShell: true },
      expected: { isPhoneOrTablet: true, isAndroid: false, isMac: false, isShellMac: false, isShellWindows: false, isDesktop: false, isShellComputer: false },
    },
    {
      name: "an iPhone, whose agent text mentions Mac OS X",
      facts: { userAgent: IPHONE, maxTouchPoints: 5, inShell: true },
      expected: { isPhoneOrTablet: true, isAndroid: false, isMac: false, isShellMac: false, isShellWindows: false, isDesktop: false, isShellComputer: false },
    },
    {
      name: "an Android phone, whose agent text mentions Linux",
      facts: { userAgent: ANDROID, maxTouchPoints: 5, inShell: true },
      expected: { isPhoneOrTablet: true, isAndroid: true, isMac: false, isShellMac: false, isShellWindows: false, isDesktop: false, isShellComputer: false },
    },
    {
      name: "Windows in the shell",
      facts: { userAgent: WINDOWS, maxTouchPoints: 0, inShell: true },
      expected: { isPhoneOrTablet: false, isAndroid: false, isMac: false, isShellMac: false, isShellWindows: true, isDesktop: true, isShellComputer: false },
    },
  ];

  it.each(rows)("$name", ({ facts, expected }) => {
    expect(platformOf(facts)).toEqual({ inShell: facts.inShell, ...expected });
  });
});

describe("media conditions", () => {
  // A list that follows a condition the test flips, as the browser's lists follow the window.
  function fakeMatchMedia() {
    const made: string[] = [];
    const state = { narrow: false };
    const listeners = new Set<() => void>();
    const matchMedia = (query: string) => {
      made.push(query);
      return {
        get matches() {
          return query === NARROW_QUERY && state.narrow;
        },
        addEventListener: (_: string, f: () => void) => listeners.add(f),
        removeEventListener: (_: string, f: () => void) => listeners.delete(f),
      } as unknown as MediaQueryList;
    };
    const flip = (narrow: boolean) => {
      state.narrow = narrow;
      for (const f of [...listeners]) f();
    };
    return { made, matchMedia, flip };
  }

  it("asks the window once a condition and still follows it; a replaced matchMedia is asked afresh", () => {
    const first = fakeMatchMedia();
    vi.stubGlobal("matchMedia", first.matchMedia);
    try {
      expect([isNarrow(), isNarrow(), noHover()]).toEqual([false, false, false]);
      first.flip(true);
      expect(isNarrow()).toBe(true);
      expect(mediaList(NARROW_QUERY)).toBe(mediaList(NARROW_QUERY));
      expect(first.made).toEqual([NARROW_QUERY, NO_HOVER_QUERY]);

      const second = fakeMatchMedia();
      vi.stubGlobal("matchMedia", second.matchMedia);
      expect(isNarrow()).toBe(false);
      expect(second.made).toEqual([NARROW_QUERY]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
