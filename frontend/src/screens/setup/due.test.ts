import { describe, expect, it } from "vitest";
import { setupDueAtStart } from "./due";

describe("setup at start", () => {
  it.each([
    { name: "first start on a computer in the shell", onboarded: false, inShell: true, phoneOrTablet: false, due: true },
    { name: "finished once", onboarded: true, inShell: true, phoneOrTablet: false, due: false },
    { name: "a phone", onboarded: false, inShell: true, phoneOrTablet: true, due: false },
    { name: "an ordinary browser", onboarded: false, inShell: false, phoneOrTablet: false, due: false },
  ])("$name", ({ onboarded, inShell, phoneOrTablet, due }) => {
    expect(setupDueAtStart({ onboarded, inShell, phoneOrTablet })).toBe(due);
  });
});
