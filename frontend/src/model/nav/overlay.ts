// The back button's targets: the stack of open overlays (dialogs, menus, popovers), then the view
// history. Overlays register themselves with `useBackClose`; the navigation hook is the one history
// target.

import { useEffect } from "react";
import { useLatest } from "../../shared/latest";

type Closer = { close: () => void };
type BackTarget = { canGoBack: () => boolean; goBack: () => void };

const closers: Closer[] = [];
let backTarget: BackTarget | null = null;

/** While `open`, a press of back calls the latest `close` (the newest overlay first). */
export function useBackClose(open: boolean, close: () => void): void {
  const latest = useLatest(close);
  useEffect(() => {
    if (!open) return;
    const closer: Closer = { close: () => latest.current() };
    closers.push(closer);
    return () => {
      const at = closers.lastIndexOf(closer);
      if (at >= 0) closers.splice(at, 1);
    };
  }, [open, latest]);
}

/** Makes `target` the history that back walks; the returned function clears it if it is still current. */
export function setBackTarget(target: BackTarget): () => void {
  backTarget = target;
  return () => {
    if (backTarget === target) backTarget = null;
  };
}

/** Closes the newest overlay, else goes back; false when there was nothing to do. */
export function handleBack(): boolean {
  const top = closers[closers.length - 1];
  if (top !== undefined) {
    top.close();
    return true;
  }
  if (backTarget?.canGoBack()) {
    backTarget.goBack();
    return true;
  }
  return false;
}

const OVERLAY_SELECTOR = [
  '[role="dialog"]:not([data-state="closed"])',
  '[role="alertdialog"]',
  '[role="menu"]',
  "[cmdk-root]",
  "[data-keyboard-overlay]",
].join(", ");

/** True while a dialog, menu, the command palette or another keyboard overlay is open. */
export function isOverlayOpen(): boolean {
  return document.querySelector(OVERLAY_SELECTOR) !== null;
}
