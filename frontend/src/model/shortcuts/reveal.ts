// Reveal mode: holding the primary modifier alone for 100 ms shows the jump numbers of the sidebar
// and the tab letters of Options. Any other modifier, composition or an open overlay ends it.

import { useSyncExternalStore } from "react";
import { isMac } from "../../platform/bridge/platform";
import { isOverlayOpen } from "../nav/overlay";

const REVEAL_AFTER_MS = 100;

type ModifierEvent = Pick<KeyboardEvent, "ctrlKey" | "metaKey" | "altKey" | "shiftKey" | "isComposing">;

/** Whether the event holds the primary modifier and nothing else that would make it a chord. */
export function holdsOnlyPrimary(event: ModifierEvent, mac: boolean = isMac): boolean {
  const primary = mac ? event.metaKey : event.ctrlKey;
  const other = mac ? event.ctrlKey : event.metaKey;
  return primary && !other && !event.altKey && !event.shiftKey && !event.isComposing;
}

/** The state machine of reveal mode, with the clock and the overlay test given. */
export function createReveal({ mac = isMac, overlayOpen = isOverlayOpen, delayMs = REVEAL_AFTER_MS } = {}) {
  let on = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const listeners = new Set<() => void>();
  const set = (value: boolean) => {
    if (on === value) return;
    on = value;
    for (const listener of [...listeners]) listener();
  };
  const end = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    set(false);
  };
  return {
    get on() {
      return on;
    },
    key(event: ModifierEvent) {
      if (!holdsOnlyPrimary(event, mac) || overlayOpen()) {
        end();
        return;
      }
      if (on || timer !== null) return;
      timer = setTimeout(() => {
        timer = null;
        if (!overlayOpen()) set(true);
      }, delayMs);
    },
    end,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

let reveal: ReturnType<typeof createReveal> | null = null;

function installed(): ReturnType<typeof createReveal> {
  if (reveal !== null) return reveal;
  const r = createReveal();
  reveal = r;
  const onKey = (event: KeyboardEvent) => r.key(event);
  window.addEventListener("keydown", onKey, true);
  window.addEventListener("keyup", onKey, true);
  window.addEventListener("blur", r.end);
  window.addEventListener("pointerdown", r.end, true);
  document.addEventListener("visibilitychange", r.end);
  return r;
}

export function useModifierReveal(): boolean {
  const r = installed();
  return useSyncExternalStore(r.subscribe, () => r.on, () => false);
}
