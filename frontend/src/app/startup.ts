// What runs once when the page starts, before the root is drawn: the phone-only viewport tracking,
// the Android insets and back handler, and closing the sign-in browser on phones.

import { insets, insetsCloseBrowser } from "../platform/bridge/commands";
import { onAccountChanged } from "../platform/bridge/events";
import { inShell } from "../platform/bridge/ipc";
import { isAndroid, isPhoneOrTablet } from "../platform/bridge/platform";
import type { AccountStatus } from "../platform/bridge/types";
import { handleBack } from "../model/nav/overlay";

const KEYBOARD_MARGIN_PX = 120;

/**
 * Keeps --cx-vvh at the visible height and the class cx-keyboard-open while the on-screen keyboard
 * covers part of the window; the window is kept scrolled to the top.
 */
export function trackVisibleViewport(win: Window = window): () => void {
  const root = win.document.documentElement;
  let tallest = 0;
  let tallestAtWidth = win.innerWidth;
  const update = () => {
    const ime = parseFloat(getComputedStyle(root).getPropertyValue("--cx-native-ime")) || 0;
    const viewport = win.visualViewport;
    const inner = win.innerHeight - ime;
    const visible = Math.round(viewport === null ? inner : Math.min(viewport.height, inner));
    if (win.innerWidth !== tallestAtWidth) {
      tallestAtWidth = win.innerWidth;
      tallest = 0;
    }
    tallest = Math.max(tallest, visible);
    root.style.setProperty("--cx-vvh", `${visible}px`);
    root.classList.toggle("cx-keyboard-open", tallest - visible > KEYBOARD_MARGIN_PX);
    if ((viewport !== null && viewport.offsetTop !== 0) || win.scrollY !== 0) win.scrollTo(0, 0);
  };
  update();
  win.visualViewport?.addEventListener("resize", update);
  win.visualViewport?.addEventListener("scroll", update);
  win.addEventListener("resize", update);
  win.addEventListener("scroll", update);
  win.addEventListener("kest-insets", update);
  return () => {
    win.visualViewport?.removeEventListener("resize", update);
    win.visualViewport?.removeEventListener("scroll", update);
    win.removeEventListener("resize", update);
    win.removeEventListener("scroll", update);
    win.removeEventListener("kest-insets", update);
  };
}

/** Asks the insets plugin for the safe areas and the keyboard, now and after every resize. */
function trackNativeInsets(): void {
  const root = document.documentElement;
  const ask = () => {
    insets().then(
      (answer) => {
        for (const side of ["top", "right", "bottom", "left"] as const) {
          root.style.setProperty(`--cx-native-safe-${side}`, `${answer[side] ?? 0}px`);
        }
        root.style.setProperty("--cx-native-ime", `${answer.ime ?? 0}px`);
        window.dispatchEvent(new Event("kest-insets"));
      },
      () => {},
    );
  };
  ask();
  window.addEventListener("resize", ask);
}

/** The sign-in opened an in-app browser on the phone; once signed in it is closed again. */
function closeSignInBrowser(): void {
  let previous: AccountStatus["state"] | null = null;
  onAccountChanged((status) => {
    if (previous === "signing_in" && status.state === "signed_in") insetsCloseBrowser().catch(() => {});
    previous = status.state;
  });
}

export function startPage(): void {
  if (isPhoneOrTablet) trackVisibleViewport();
  if (inShell && isAndroid) {
    trackNativeInsets();
    (window as Window & { __kestBack?: () => boolean }).__kestBack = handleBack;
  }
  if (inShell && isPhoneOrTablet) closeSignInBrowser();
}
