import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { delayToNextTick, useSharedNow, useVisibleNow } from "./clocks";

let hidden = false;
function setHidden(next: boolean) {
  hidden = next;
  document.dispatchEvent(new Event("visibilitychange"));
}

beforeEach(() => {
  hidden = false;
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => {
  vi.useRealTimers();
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
});

describe("clocks", () => {
  it("aligned ticks fall on whole intervals after the anchor", () => {
    expect(delayToNextTick(1_000_250, 1000, 0)).toBe(750);
    expect(delayToNextTick(1_000_000, 1000, 500)).toBe(500);
    expect(delayToNextTick(1_000_000, 1000)).toBe(1000);
  });

  it("useVisibleNow does not renew while hidden, and renews at once when shown again", () => {
    const clock = renderHook(() => useVisibleNow(1000));
    act(() => void vi.advanceTimersByTime(1000));
    expect(clock.result.current).toBe(1_001_000);
    act(() => setHidden(true));
    act(() => void vi.advanceTimersByTime(5000));
    expect(clock.result.current).toBe(1_001_000);
    vi.setSystemTime(1_007_500);
    act(() => setHidden(false));
    expect(clock.result.current).toBe(1_007_500);
  });

  it("useSharedNow runs one timer for every subscriber and catches up after a pause", () => {
    const a = renderHook(() => useSharedNow(60_000));
    const b = renderHook(() => useSharedNow(60_000));
    expect(vi.getTimerCount()).toBe(1);
    act(() => void vi.advanceTimersByTime(60_000));
    expect([a.result.current, b.result.current]).toEqual([1_060_000, 1_060_000]);
    act(() => setHidden(true));
    expect(vi.getTimerCount()).toBe(0);
    vi.setSystemTime(1_500_000);
    act(() => setHidden(false));
    expect(a.result.current).toBe(1_500_000);
    a.unmount();
    b.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
