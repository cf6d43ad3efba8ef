import { describe, expect, it } from "vitest";
import { letterIndex, stepTab, stripFades, stripScrollFor, tabForKey, type TabKey } from "./tabs";
import type { OptionsTabId } from "../../model/options/types";

const key = (k: string, code: string, mods: Partial<TabKey> = {}): TabKey => ({
  key: k,
  code,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("tabForKey", () => {
  const cases: Array<[string, TabKey, { mac?: boolean; inTextField?: boolean; current?: OptionsTabId }, OptionsTabId | null]> = [
    ["Ctrl+Tab moves on", key("Tab", "Tab", { ctrlKey: true }), {}, "notifications"],
    ["Ctrl+Shift+Tab on the first tab wraps to Account", key("Tab", "Tab", { ctrlKey: true, shiftKey: true }), {}, "account"],
    ["Ctrl+Tab on the last tab wraps to General", key("Tab", "Tab", { ctrlKey: true }), { current: "account" }, "general"],
    ["Ctrl+Shift+Tab as WebKitGTK names it", key("Unidentified", "Tab", { ctrlKey: true, shiftKey: true }), { current: "skills" }, "collaboration"],
    ["Ctrl+Alt+Tab is not a tab key", key("Tab", "Tab", { ctrlKey: true, altKey: true }), {}, null],
    ["Ctrl+Tab on macOS too", key("Tab", "Tab", { ctrlKey: true }), { mac: true }, "notifications"],
    ["Ctrl+D opens Collaboration", key("d", "KeyD", { ctrlKey: true }), {}, "collaboration"],
    ["Ctrl with the physical D key on a non-Latin layout", key("в", "KeyD", { ctrlKey: true }), {}, "collaboration"],
    ["an upper-case letter counts", key("I", "KeyI", { ctrlKey: true }), {}, "sandboxes"],
    ["Cmd+Y on macOS opens Account", key("y", "KeyY", { metaKey: true }), { mac: true }, "account"],
    ["Ctrl+Y on macOS is not the primary modifier", key("y", "KeyY", { ctrlKey: true }), { mac: true }, null],
    ["Ctrl+Shift+S is a chord of its own", key("S", "KeyS", { ctrlKey: true, shiftKey: true }), {}, null],
    ["Ctrl+Meta+S is a chord of its own", key("s", "KeyS", { ctrlKey: true, metaKey: true }), {}, null],
    ["a letter without a tab", key("k", "KeyK", { ctrlKey: true }), {}, null],
    ["a letter without the modifier", key("s", "KeyS"), {}, null],
    ["Ctrl+A in a text field stays select-all", key("a", "KeyA", { ctrlKey: true }), { inTextField: true }, null],
    ["Ctrl+A elsewhere opens Agents", key("a", "KeyA", { ctrlKey: true }), {}, "agents"],
    ["Ctrl+S opens Skills even from a text field", key("s", "KeyS", { ctrlKey: true }), { inTextField: true }, "skills"],
  ];
  it.each(cases)("%s", (_name, event, { mac = false, inTextField = false, current = "general" }, expected) => {
    expect(tabForKey(event, current, { mac, inTextField })).toBe(expected);
  });
});

describe("the strip", () => {
  it("steps around both ends", () => {
    expect(stepTab("general", -1)).toBe("account");
    expect(stepTab("account", 1)).toBe("general");
    expect(stepTab("sandboxes", 2)).toBe("collaboration");
  });

  it("underlines the first occurrence of the letter in the lower-cased label", () => {
    expect(letterIndex("Machines", "i")).toBe(4);
    expect(letterIndex("Collaboration", "d")).toBe(-1);
    expect(letterIndex("Agents", "a")).toBe(0);
  });

  it.each([
    ["already shown", { scrollLeft: 0, clientWidth: 300 }, { offsetLeft: 40, offsetWidth: 60 }, 0],
    ["past the right end", { scrollLeft: 0, clientWidth: 300 }, { offsetLeft: 280, offsetWidth: 60 }, 68],
    ["before the left end", { scrollLeft: 200, clientWidth: 300 }, { offsetLeft: 100, offsetWidth: 60 }, 72],
    ["the first tab scrolls to the start", { scrollLeft: 50, clientWidth: 300 }, { offsetLeft: 10, offsetWidth: 60 }, 0],
  ])("scrolls just enough with a 28 px margin: %s", (_name, el, tab, left) => {
    expect(stripScrollFor(el, tab)).toBe(left);
  });

  it("fades only the ends that can still scroll", () => {
    expect(stripFades({ scrollLeft: 0, clientWidth: 300, scrollWidth: 600 })).toEqual({ start: false, end: true });
    expect(stripFades({ scrollLeft: 300, clientWidth: 300, scrollWidth: 600 })).toEqual({ start: true, end: false });
    expect(stripFades({ scrollLeft: 0, clientWidth: 300, scrollWidth: 300 })).toEqual({ start: false, end: false });
  });
});
