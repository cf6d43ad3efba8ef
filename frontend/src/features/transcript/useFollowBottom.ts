// Following the bottom of the transcript while the agent writes: the view stays pinned to the end
// until the user scrolls or gestures upwards, returns to it when the user reaches the bottom again,
// and tells the chat screen when "Jump to latest" is due.

import { useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type Ref, type RefObject } from "react";
import { useLatest } from "../../shared/latest";

export const AT_BOTTOM_PX = 32;
export const JUMP_AFTER_PX = 240;
export const GESTURE_HOLD_MS = 200;
export const UNVEIL_AFTER_MS = 500;

export type TranscriptControl = {
  /** Resume following and jump to the bottom at once (after a send). */
  followLatest(): void;
};

export type FollowBottom = {
  unveiled: boolean;
  unveil(): void;
  stopFollowing(): void;
  pin(): void;
  evaluate(): void;
  /** The user's finger is on the screen. */
  touching(): boolean;
  /** When the scroll position last moved, in performance time. */
  lastScrollAt(): number;
};

const UPWARD_KEYS = new Set(["PageUp", "Home", "ArrowUp"]);

export function useFollowBottom(
  scrollContainer: RefObject<HTMLElement | null>,
  searchActive: boolean,
  startUnveiled: boolean,
  onAtBottomChange: ((atBottom: boolean) => void) | undefined,
  onEvaluated: (() => void) | undefined,
  controlHandle: Ref<TranscriptControl> | undefined,
): FollowBottom {
  const following = useRef(true);
  const lastTop = useRef(0);
  const gestureAt = useRef(Number.NEGATIVE_INFINITY);
  const touching = useRef(false);
  const reachedBottom = useRef(false);
  const jumpDue = useRef(false);
  const scrolledAt = useRef(0);
  const [unveiled, setUnveiled] = useState(startUnveiled);

  const search = useLatest(searchActive);
  const callbacks = useLatest({ onAtBottomChange, onEvaluated });

  const unveil = useCallback(() => setUnveiled(true), []);

  const pin = useCallback(() => {
    const el = scrollContainer.current;
    if (el === null || !following.current || search.current || touching.current) return;
    if (performance.now() - gestureAt.current < GESTURE_HOLD_MS) return;
    const bottom = el.scrollHeight - el.clientHeight;
    if (Math.abs(el.scrollTop - bottom) > 0.5) {
      el.scrollTop = bottom;
      lastTop.current = el.scrollTop;
    }
  }, [scrollContainer, search]);

  const evaluate = useCallback(() => {
    const el = scrollContainer.current;
    if (el === null) return;
    const top = el.scrollTop;
    const distance = el.scrollHeight - top - el.clientHeight;
    if (Math.abs(top - lastTop.current) >= 1) scrolledAt.current = performance.now();
    if (distance <= AT_BOTTOM_PX) {
      if (!search.current) following.current = true;
      reachedBottom.current = true;
      setUnveiled(true);
    } else if (top < lastTop.current - 1) {
      following.current = false;
    }
    lastTop.current = top;
    const due = !following.current && distance > JUMP_AFTER_PX;
    if (reachedBottom.current && due !== jumpDue.current) {
      jumpDue.current = due;
      callbacks.current.onAtBottomChange?.(!due);
    }
    callbacks.current.onEvaluated?.();
  }, [callbacks, scrollContainer, search]);

  const stopFollowing = useCallback(() => {
    following.current = false;
  }, []);

  useImperativeHandle(
    controlHandle,
    () => ({
      followLatest() {
        following.current = true;
        gestureAt.current = Number.NEGATIVE_INFINITY;
        const el = scrollContainer.current;
        if (el !== null) {
          el.scrollTop = el.scrollHeight;
          lastTop.current = el.scrollTop;
        }
      },
    }),
    [scrollContainer],
  );

  // At the latest half a second after mount the list shows, wherever it is.
  useEffect(() => {
    if (unveiled) return;
    const timer = setTimeout(() => setUnveiled(true), UNVEIL_AFTER_MS);
    return () => clearTimeout(timer);
  }, [unveiled]);

  useEffect(() => {
    const el = scrollContainer.current;
    if (el === null) return;
    lastTop.current = el.scrollTop;
    const gesture = () => {
      gestureAt.current = performance.now();
    };
    const onWheel = (event: WheelEvent) => {
      if (event.deltaY < 0) gesture();
    };
    const onKey = (event: KeyboardEvent) => {
      if (UPWARD_KEYS.has(event.key)) gesture();
    };
    const onTouchStart = () => {
      touching.current = true;
    };
    const onTouchEnd = (event: TouchEvent) => {
      if (event.touches.length === 0) touching.current = false;
    };
    const passive = { passive: true } as const;
    const capture = { passive: true, capture: true } as const;
    el.addEventListener("scroll", evaluate, passive);
    el.addEventListener("wheel", onWheel, passive);
    el.addEventListener("pointerdown", gesture, passive);
    el.addEventListener("keydown", onKey, capture);
    el.addEventListener("touchstart", onTouchStart, capture);
    el.addEventListener("touchend", onTouchEnd, capture);
    el.addEventListener("touchcancel", onTouchEnd, capture);
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => {
      pin();
      evaluate();
    });
    resize?.observe(el);
    return () => {
      el.removeEventListener("scroll", evaluate);
      el.removeEventListener("wheel", onWheel);
      el.removeEventListener("pointerdown", gesture);
      el.removeEventListener("keydown", onKey, true);
      el.removeEventListener("touchstart", onTouchStart, true);
      el.removeEventListener("touchend", onTouchEnd, true);
      el.removeEventListener("touchcancel", onTouchEnd, true);
      resize?.disconnect();
    };
  }, [scrollContainer, evaluate, pin]);

  return useMemo(
    () => ({
      unveiled,
      unveil,
      stopFollowing,
      pin,
      evaluate,
      touching: () => touching.current,
      lastScrollAt: () => scrolledAt.current,
    }),
    [unveiled, unveil, stopFollowing, pin, evaluate],
  );
}
