// Which platform the page runs on. The device facts are read once per load; the two media
// conditions are asked on each call because a window changes size and input devices come and go.

import { inShell } from "./ipc";

export type DeviceFacts = { userAgent: string; maxTouchPoints: number; inShell: boolean };

export type Platform = {
  inShell: boolean;
  isPhoneOrTablet: boolean;
  isAndroid: boolean;
  isMac: boolean;
  isShellMac: boolean;
  isShellWindows: boolean;
  isDesktop: boolean;
  isShellComputer: boolean;
};

/** The platform facts for one device. */
export function platformOf({ userAgent, maxTouchPoints, inShell }: DeviceFacts): Platform {
  const has = (pattern: RegExp) => pattern.test(userAgent);
  const isPhoneOrTablet = has(/iPhone|iPad|iPod|Android/i) || (has(/Macintosh/i) && maxTouchPoints > 1);
  const isMac = has(/Mac/) && !isPhoneOrTablet;
  const windows = has(/Windows/);
  return {
    inShell,
    isPhoneOrTablet,
    isAndroid: has(/Android/),
    isMac,
    isShellMac: inShell && isMac,
    isShellWindows: inShell && windows,
    isDesktop: !isPhoneOrTablet,
    isShellComputer: inShell && !isPhoneOrTablet && !windows,
  };
}

const nav: Partial<Navigator> = typeof navigator === "undefined" ? {} : navigator;

export const PLATFORM: Platform = platformOf({
  userAgent: nav.userAgent ?? "",
  maxTouchPoints: nav.maxTouchPoints ?? 0,
  inShell,
});

export const { isPhoneOrTablet, isAndroid, isMac, isShellMac, isShellWindows, isDesktop, isShellComputer } = PLATFORM;

export const NARROW_QUERY = "(max-width: 639.98px)";
export const NO_HOVER_QUERY = "(hover: none)";

// A media query list follows its condition by itself, so one per query is kept: every tooltip and
// row asks on each drawing, and making a list anew costs more than reading one. A replaced
// matchMedia (a test's) starts the cache over.
let listsOf: typeof window.matchMedia | null = null;
const lists = new Map<string, MediaQueryList>();

/** The window's media query list for `query`; null where there is none. */
export function mediaList(query: string): MediaQueryList | null {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return null;
  if (listsOf !== window.matchMedia) {
    listsOf = window.matchMedia;
    lists.clear();
  }
  let list = lists.get(query);
  if (list === undefined) {
    list = window.matchMedia(query);
    lists.set(query, list);
  }
  return list;
}

function matches(query: string): boolean {
  return mediaList(query)?.matches === true;
}

/** The window is phone-narrow right now. */
export function isNarrow(): boolean {
  return matches(NARROW_QUERY);
}

/** No input device can hover right now. */
export function noHover(): boolean {
  return matches(NO_HOVER_QUERY);
}
