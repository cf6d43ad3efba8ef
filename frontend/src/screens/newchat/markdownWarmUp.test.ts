import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

let warmUp: typeof import("./markdownWarmUp");
let renderer: typeof import("../../ui/markdown/renderer");
let idle: Array<() => void>;
let cancelled: number[];

beforeEach(async () => {
  vi.resetModules();
  idle = [];
  cancelled = [];
  vi.stubGlobal("requestIdleCallback", (run: () => void) => idle.push(run));
  vi.stubGlobal("cancelIdleCallback", (id: number) => cancelled.push(id));
  warmUp = await import("./markdownWarmUp");
  renderer = await import("../../ui/markdown/renderer");
});
afterEach(() => vi.unstubAllGlobals());

describe("the Markdown warm-up of the new-chat screen", () => {
  it("renders its text once the browser is idle, once per page", async () => {
    warmUp.warmMarkdownWhenIdle();
    expect(renderer.cachedTree(warmUp.WARM_UP_TEXT)).toBeUndefined();
    expect(idle).toHaveLength(1);
    idle[0]?.();
    await vi.waitFor(() => expect(renderer.cachedTree(warmUp.WARM_UP_TEXT)).toBeDefined(), { timeout: 10_000 });

    // A screen mounted again later asks for nothing more.
    warmUp.warmMarkdownWhenIdle();
    expect(idle).toHaveLength(1);
  });

  it("a screen that goes before the idle time leaves nothing to do, and the next one asks again", async () => {
    const cancel = warmUp.warmMarkdownWhenIdle();
    cancel();
    expect(cancelled).toEqual([1]);
    idle[0]?.();
    warmUp.warmMarkdownWhenIdle();
    expect(idle).toHaveLength(2);
  });
});
