import { beforeEach, describe, expect, it } from "vitest";
import { dragHeight } from "./ChatTerminal";
import { chatTerminalKey, chatTerminalStore } from "./chatTerminal";

describe("the chat terminal's dragged height", () => {
  it.each([
    { name: "moving up grows it", start: 280, from: 500, to: 400, limit: 600, height: 380 },
    { name: "moving down shrinks it", start: 280, from: 500, to: 560, limit: 600, height: 220 },
    { name: "never past the chat area less its room", start: 280, from: 500, to: 0, limit: 440, height: 440 },
    { name: "never below 120", start: 280, from: 500, to: 900, limit: 600, height: 120 },
    { name: "never above 2000", start: 1900, from: 500, to: 0, limit: 5000, height: 2000 },
    { name: "fractions are rounded", start: 280, from: 500.4, to: 500, limit: 600, height: 280 },
  ])("$name", ({ start, from, to, limit, height }) => {
    expect(dragHeight(start, from, to, limit)).toBe(height);
  });
});

describe("chatTerminalStore", () => {
  const key = chatTerminalKey("box", "s-1");
  beforeEach(() => chatTerminalStore.setState({ open: {}, maximized: {} }));

  it("closing a chat's terminal also clears its maximized state", () => {
    const store = chatTerminalStore.getState();
    store.setOpen(key, true);
    store.setMaximized(key, true);
    store.setOpen(chatTerminalKey("box", "s-2"), true);
    chatTerminalStore.getState().setOpen(key, false);
    expect(chatTerminalStore.getState().open).toEqual({ [chatTerminalKey("box", "s-2")]: true });
    expect(chatTerminalStore.getState().maximized).toEqual({});
  });

  it("keeps the same state when nothing changes", () => {
    const before = chatTerminalStore.getState();
    before.setOpen(key, false);
    before.setMaximized(key, false);
    expect(chatTerminalStore.getState()).toBe(before);
  });
});
