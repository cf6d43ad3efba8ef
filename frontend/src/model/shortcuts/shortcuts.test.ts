import { describe, expect, it, vi } from "vitest";
import { matchShortcut, tableBindings } from "./bindings";
import { isChatTerminalMaximize, isChatTerminalToggle, isCloseTerminalKey, isComposingKey } from "./keys";
import { createQuickSwitch } from "./quickSwitch";
import { createReveal } from "./reveal";
import { dialogRows, keyCaps, SHORTCUTS, shortcutHint, shortcutLabel } from "./table";

type Press = { key: string; code?: string; ctrl?: boolean; meta?: boolean; alt?: boolean; shift?: boolean; repeat?: boolean };
const press = ({ key, code = "", ctrl = false, meta = false, alt = false, shift = false, repeat = false }: Press) =>
  new KeyboardEvent("keydown", { key, code, ctrlKey: ctrl, metaKey: meta, altKey: alt, shiftKey: shift, repeat, cancelable: true });

describe("the table", () => {
  it("binds every row that has a combination and an action, and only those", () => {
    const bound = SHORTCUTS.filter((s) => s.combination !== undefined && s.action !== undefined);
    expect(tableBindings(false).map((b) => b.action)).toEqual(bound.map((s) => s.action));
    expect(new Set(bound.map((s) => s.combination)).size).toBe(bound.length);
  });
});

describe("matching a key press", () => {
  const linux = tableBindings(false);
  const mac = tableBindings(true);
  const rows: Array<{ name: string; event: Press; mac?: boolean; action: string | undefined }> = [
    { name: "Ctrl+K", event: { key: "k", code: "KeyK", ctrl: true }, action: "search" },
    { name: "Ctrl+K with caps lock", event: { key: "K", code: "KeyK", ctrl: true }, action: "search" },
    { name: "Ctrl+Shift+K is not Ctrl+K", event: { key: "K", code: "KeyK", ctrl: true, shift: true }, action: undefined },
    { name: "Ctrl+Shift+N", event: { key: "N", code: "KeyN", ctrl: true, shift: true }, action: "newChatInLastProject" },
    { name: "Ctrl+N", event: { key: "n", code: "KeyN", ctrl: true }, action: "newChat" },
    { name: "Ctrl+Alt+↓", event: { key: "ArrowDown", code: "ArrowDown", ctrl: true, alt: true }, action: "nextConversation" },
    { name: "Ctrl+↓ without Alt", event: { key: "ArrowDown", code: "ArrowDown", ctrl: true }, action: undefined },
    { name: "Ctrl+[", event: { key: "[", code: "BracketLeft", ctrl: true }, action: "back" },
    { name: "Ctrl+,", event: { key: ",", code: "Comma", ctrl: true }, action: "options" },
    { name: "Ctrl+/", event: { key: "/", code: "Slash", ctrl: true }, action: "keyboardShortcuts" },
    { name: "Meta+K on Linux", event: { key: "k", code: "KeyK", meta: true }, action: undefined },
    { name: "Ctrl+Meta+K on Linux", event: { key: "k", code: "KeyK", meta: true, ctrl: true }, action: undefined },
    { name: "⌘K on macOS", event: { key: "k", code: "KeyK", meta: true }, mac: true, action: "search" },
    { name: "Ctrl+K on macOS", event: { key: "k", code: "KeyK", ctrl: true }, mac: true, action: undefined },
    { name: "a plain k", event: { key: "k", code: "KeyK" }, action: undefined },
  ];
  it.each(rows)("$name", ({ event, mac: onMac, action }) => {
    expect(matchShortcut(press(event), onMac ? mac : linux)).toBe(action);
  });
});

describe("labels", () => {
  it.each([
    ["⌘⌥↑", false, "Ctrl+Alt+↑"],
    ["⌘⇧N", false, "Ctrl+Shift+N"],
    ["⌃`", false, "Ctrl+`"],
    ["⌘1–9 / ⌘0", false, "Ctrl+1–9 / Ctrl+0"],
    ["⌘⇧N", true, "⌘⇧N"],
  ])("%s on %s reads %s", (label, mac, text) => {
    expect(shortcutLabel(label, mac)).toBe(text);
  });

  it.each([
    ["Ctrl+Alt+↑", [["Ctrl", "Alt", "↑"]]],
    ["⌘⌥↑", [["⌘", "⌥", "↑"]]],
    ["Ctrl+1–9 / Ctrl+0", [["Ctrl", "1–9"], ["Ctrl", "0"]]],
    ["Shift+Enter / Ctrl+Enter", [["Shift", "Enter"], ["Ctrl", "Enter"]]],
    ["Ctrl+,", [["Ctrl", ","]]],
    ["Esc", [["Esc"]]],
  ])("%s becomes key caps", (label, caps) => {
    expect(keyCaps(label)).toEqual(caps);
  });

  it("gives hints only on computers", () => {
    expect(shortcutHint("archiveConversation", { mac: false, phoneOrTablet: false })).toBe("Ctrl+E");
    expect(shortcutHint("archiveConversation", { mac: true, phoneOrTablet: false })).toBe("⌘E");
    expect(shortcutHint("archiveConversation", { mac: false, phoneOrTablet: true })).toBe("");
  });

  it("swaps the composer lines of the dialog when Enter does not send", () => {
    const line = (send: boolean, description: string) => dialogRows(send).find((r) => r.description === description)?.label;
    expect([line(true, "Send message"), line(true, "Newline")]).toEqual(["Enter", "⇧Enter / ⌘Enter"]);
    expect([line(false, "Send message"), line(false, "Newline")].map((l) => shortcutLabel(l ?? "", false))).toEqual([
      "Ctrl+Enter",
      "Enter / Shift+Enter",
    ]);
    expect(dialogRows(false)).toHaveLength(SHORTCUTS.length);
  });
});

describe("single-purpose keys", () => {
  const rows: Array<[string, (e: KeyboardEvent) => boolean, Press, boolean]> = [
    ["close terminal, Linux", (e) => isCloseTerminalKey(e, false), { key: "W", code: "KeyW", ctrl: true, shift: true }, true],
    ["close terminal, Linux, without Shift", (e) => isCloseTerminalKey(e, false), { key: "w", code: "KeyW", ctrl: true }, false],
    ["close terminal, macOS", (e) => isCloseTerminalKey(e, true), { key: "w", code: "KeyW", meta: true }, true],
    ["close terminal with Alt", (e) => isCloseTerminalKey(e, false), { key: "W", code: "KeyW", ctrl: true, shift: true, alt: true }, false],
    ["terminal toggle", isChatTerminalToggle, { key: "`", code: "Backquote", ctrl: true }, true],
    ["terminal toggle with Shift", isChatTerminalToggle, { key: "~", code: "Backquote", ctrl: true, shift: true }, false],
    ["maximize, Linux", (e) => isChatTerminalMaximize(e, false), { key: "Enter", ctrl: true, shift: true }, true],
    ["maximize, Linux, with Meta", (e) => isChatTerminalMaximize(e, false), { key: "Enter", meta: true, ctrl: true, shift: true }, false],
    ["maximize, macOS", (e) => isChatTerminalMaximize(e, true), { key: "Enter", meta: true, shift: true }, true],
  ];
  it.each(rows)("%s", (_, test, event, expected) => {
    expect(test(press(event))).toBe(expected);
  });

  it("recognises composition by the flag or by key code 229", () => {
    expect(isComposingKey({ key: "Enter", code: "Enter", ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, isComposing: true })).toBe(true);
    expect(isComposingKey({ key: "Process", code: "", ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, keyCode: 229 })).toBe(true);
    expect(isComposingKey(press({ key: "Enter" }))).toBe(false);
  });
});

describe("the quick switch", () => {
  function setup(rows = ["r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11"]) {
    vi.useFakeTimers();
    let order = rows;
    const shown: Array<string[] | null> = [];
    const opened: string[] = [];
    let blocked = false;
    const quick = createQuickSwitch<string>({
      mac: false,
      rows: () => order,
      show: (r) => shown.push(r === null ? null : [...r]),
      open: (r) => opened.push(r),
      blocked: () => blocked,
      canArchive: () => true,
    });
    return {
      quick,
      shown,
      opened,
      reorder: (next: string[]) => (order = next),
      block: (value: boolean) => (blocked = value),
      down: (p: Press) => quick.keydown(press(p)),
      up: (p: Press) => quick.keyup(new KeyboardEvent("keyup", { key: p.key, ctrlKey: p.ctrl ?? false })),
    };
  }

  it("numbers the chats after 100 ms of Ctrl, and 0 opens the tenth as it was when Ctrl went down", () => {
    const t = setup();
    t.down({ key: "Control", ctrl: true });
    vi.advanceTimersByTime(99);
    expect(t.shown).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(t.shown).toEqual([["r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"]]);
    t.reorder(["x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10"]);
    const zero = press({ key: "0", code: "Digit0", ctrl: true });
    t.quick.keydown(zero);
    expect(zero.defaultPrevented).toBe(true);
    expect(t.opened).toEqual(["r10"]);
    // A repeated digit keeps the browser from acting but opens nothing more.
    t.down({ key: "2", code: "Digit2", ctrl: true, repeat: true });
    expect(t.opened).toEqual(["r10"]);
    t.up({ key: "Control" });
    expect(t.shown.at(-1)).toBeNull();
    vi.useRealTimers();
  });

  it("Shift cancels until Ctrl is released and pressed again; E leaves the numbers shown", () => {
    const t = setup();
    t.down({ key: "Control", ctrl: true });
    vi.advanceTimersByTime(100);
    t.down({ key: "e", code: "KeyE", ctrl: true });
    expect(t.shown.at(-1)).not.toBeNull();
    t.down({ key: "Shift", ctrl: true, shift: true });
    expect(t.shown.at(-1)).toBeNull();
    t.down({ key: "3", code: "Digit3", ctrl: true });
    expect(t.opened).toEqual([]);
    t.up({ key: "Control" });
    t.down({ key: "Control", ctrl: true });
    t.down({ key: "3", code: "Digit3", ctrl: true });
    expect(t.opened).toEqual(["r3"]);
    vi.useRealTimers();
  });

  it("an overlay keeps the numbers hidden, and a digit past the list does nothing", () => {
    const t = setup(["only"]);
    t.block(true);
    t.down({ key: "Control", ctrl: true });
    vi.advanceTimersByTime(200);
    expect(t.shown).toEqual([]);
    t.block(false);
    t.up({ key: "Control" });
    t.down({ key: "Control", ctrl: true });
    const five = press({ key: "5", code: "Digit5", ctrl: true });
    t.quick.keydown(five);
    expect(five.defaultPrevented).toBe(false);
    expect(t.opened).toEqual([]);
    vi.useRealTimers();
  });
});

describe("reveal mode", () => {
  it("turns on after 100 ms of the modifier alone and ends with any other modifier or an overlay", () => {
    vi.useFakeTimers();
    let overlay = false;
    const reveal = createReveal({ mac: false, overlayOpen: () => overlay });
    const seen: boolean[] = [];
    reveal.subscribe(() => seen.push(reveal.on));
    const ctrl = { ctrlKey: true, metaKey: false, altKey: false, shiftKey: false, isComposing: false };
    reveal.key(ctrl);
    vi.advanceTimersByTime(100);
    expect(reveal.on).toBe(true);
    reveal.key({ ...ctrl, shiftKey: true });
    expect(reveal.on).toBe(false);
    reveal.key(ctrl);
    overlay = true;
    vi.advanceTimersByTime(100);
    expect(reveal.on).toBe(false);
    expect(seen).toEqual([true, false]);
    vi.useRealTimers();
  });
});
