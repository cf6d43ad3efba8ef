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

function matches(query: string): boolean {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(query).matches;
}

/** The window is phone-narrow right now. */
export function isNarrow(): boolean {
  return matches(NARROW_QUERY);
}

/** No input device can hover right now. */
export function noHover(): boolean {
  return matches(NO_HOVER_QUERY);
}
