// Clocks for components that show times: the current time, renewed on an interval, paused while
// the document is hidden where that saves work.

import { useCallback, useEffect, useState, useSyncExternalStore } from "react";

// One visibility listener for the whole page.
const visibilityListeners = new Set<() => void>();
let visibilityHooked = false;

function documentVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

function subscribeVisibility(listener: () => void): () => void {
  if (!visibilityHooked && typeof document !== "undefined") {
    visibilityHooked = true;
    document.addEventListener("visibilitychange", () => {
      for (const fn of [...visibilityListeners]) fn();
    });
  }
  visibilityListeners.add(listener);
  return () => {
    visibilityListeners.delete(listener);
  };
}

export function useDocumentVisible(): boolean {
  return useSyncExternalStore(subscribeVisibility, documentVisible, () => true);
}

/** Milliseconds until the next whole interval after `alignTo` (a full interval without it). */
export function delayToNextTick(now: number, intervalMs: number, alignTo?: number): number {
  if (alignTo === undefined) return intervalMs;
  const since = (((now - alignTo) % intervalMs) + intervalMs) % intervalMs;
  return intervalMs - since;
}

type NowOptions = { enabled?: boolean; alignTo?: number };

function useTickingNow(intervalMs: number, running: boolean, alignTo: number | undefined, renewOnStart: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    if (renewOnStart) setNow(Date.now());
    let timer: ReturnType<typeof setTimeout>;
    const tick = () => {
      const current = Date.now();
      setNow(current);
      timer = setTimeout(tick, delayToNextTick(current, intervalMs, alignTo));
    };
    timer = setTimeout(tick, delayToNextTick(Date.now(), intervalMs, alignTo));
    return () => clearTimeout(timer);
  }, [intervalMs, running, alignTo, renewOnStart]);
  return now;
}

/** The current time, renewed every `intervalMs` (at whole intervals after `alignTo` when given). */
export function useNow(intervalMs: number, { enabled = true, alignTo }: NowOptions = {}): number {
  return useTickingNow(intervalMs, enabled, alignTo, false);
}

/** Like `useNow`, but paused while the document is hidden and renewed at once when it shows again. */
export function useVisibleNow(intervalMs: number, { enabled = true, alignTo }: NowOptions = {}): number {
  const visible = useDocumentVisible();
  return useTickingNow(intervalMs, enabled && visible, alignTo, true);
}

// One timer per interval length, shared by every subscriber.
type SharedClock = { now: number; listeners: Set<() => void>; timer: ReturnType<typeof setInterval> | null };
const clocks = new Map<number, SharedClock>();

function clockFor(intervalMs: number): SharedClock {
  let clock = clocks.get(intervalMs);
  if (clock === undefined) {
    clock = { now: Date.now(), listeners: new Set(), timer: null };
    clocks.set(intervalMs, clock);
  }
  return clock;
}

function syncClock(intervalMs: number, clock: SharedClock): void {
  const shouldRun = clock.listeners.size > 0 && documentVisible();
  if (shouldRun && clock.timer === null) {
    // After a pause longer than one interval the shown time is stale: renew it at once.
    if (Date.now() - clock.now > intervalMs) {
      clock.now = Date.now();
      for (const fn of [...clock.listeners]) fn();
    }
    clock.timer = setInterval(() => {
      clock.now = Date.now();
      for (const fn of [...clock.listeners]) fn();
    }, intervalMs);
  } else if (!shouldRun && clock.timer !== null) {
    clearInterval(clock.timer);
    clock.timer = null;
  }
}

/** The current time from one timer per interval, running only while someone shows it and the page is visible. */
export function useSharedNow(intervalMs: number, enabled = true): number {
  const clock = clockFor(intervalMs);
  const subscribe = useCallback(
    (listener: () => void) => {
      if (!enabled) return () => {};
      clock.listeners.add(listener);
      const stopVisibility = subscribeVisibility(() => syncClock(intervalMs, clock));
      syncClock(intervalMs, clock);
      return () => {
        clock.listeners.delete(listener);
        stopVisibility();
        syncClock(intervalMs, clock);
      };
    },
    [clock, intervalMs, enabled],
  );
  return useSyncExternalStore(subscribe, () => clock.now, () => clock.now);
}
