import { describe, expect, it } from "vitest";
import { fitHeader, type HeaderParts } from "./headerFit";

describe("narrowing the chat header", () => {
  const full: HeaderParts = {
    width: 2000,
    sidebarControl: 0,
    buttons: 3,
    agent: "Coder",
    hasPercentage: true,
    notice: 0,
    title: "A rather long chat title about many things",
    parent: "The parent chat of this one",
    branch: "feature/very-long-branch-name",
    tokenText: "45.0k / 200k",
    issueText: "#123 open",
  };

  it.each([
    { width: 2000, dropped: { parent: false, branch: false, tokens: false, issue: false } },
    { width: 1100, dropped: { parent: true, branch: false, tokens: false, issue: false } },
    { width: 850, dropped: { parent: true, branch: true, tokens: false, issue: false } },
    { width: 700, dropped: { parent: true, branch: true, tokens: true, issue: false } },
    { width: 600, dropped: { parent: true, branch: true, tokens: true, issue: true } },
  ])("at $width px", ({ width, dropped }) => {
    expect(fitHeader({ ...full, width })).toEqual(dropped);
  });

  it("skips parts that are absent", () => {
    expect(fitHeader({ ...full, width: 850, parent: null })).toEqual({ parent: false, branch: true, tokens: false, issue: false });
  });
});
