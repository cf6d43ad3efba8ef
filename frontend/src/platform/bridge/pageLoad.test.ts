import { describe, expect, it, vi } from "vitest";

describe("the page-load id", () => {
  it("is made once per document: loading the module again keeps it", async () => {
    const first = (await import("./pageLoad")).PAGE_LOAD_ID;
    expect(first).toMatch(/^[0-9a-z]+-[0-9a-z]+$/);
    vi.resetModules();
    expect((await import("./pageLoad")).PAGE_LOAD_ID).toBe(first);
    expect((globalThis as { __kestranePageLoad?: string }).__kestranePageLoad).toBe(first);
  });
});
