// Single-purpose key tests other screens use, each with its label.

import { isMac } from "../../platform/bridge/platform";
import { shortcutLabel } from "./table";

type Keyish = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey"> & {
  isComposing?: boolean;
  keyCode?: number;
};

/**
 * The Tab key, with or without modifiers. WebKitGTK names Shift+Tab's key "Unidentified" (the
 * keyboard sends ISO_Left_Tab there); its code is still Tab.
 */
export function isTabKey(event: Pick<KeyboardEvent, "key" | "code">): boolean {
  return event.key === "Tab" || event.code === "Tab";
}

/** Text is being composed (an input method is open): Enter belongs to it. */
export function isComposingKey(event: Keyish): boolean {
  return event.isComposing === true || event.keyCode === 229;
}

export function isCloseTerminalKey(event: Keyish, mac: boolean = isMac): boolean {
  if (event.code !== "KeyW" || event.altKey) return false;
  return mac ? event.metaKey && !event.ctrlKey && !event.shiftKey : event.ctrlKey && event.shiftKey && !event.metaKey;
}

export const closeTerminalLabel = (mac: boolean = isMac) => (mac ? "⌘W" : "Ctrl+Shift+W");

export function isChatTerminalToggle(event: Keyish): boolean {
  return event.code === "Backquote" && event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey;
}

export const chatTerminalToggleLabel = (mac: boolean = isMac) => (mac ? "⌃`" : "Ctrl+`");

export function isChatTerminalMaximize(event: Keyish, mac: boolean = isMac): boolean {
  if (event.key !== "Enter" || !event.shiftKey || event.altKey) return false;
  return mac ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
}

export const chatTerminalMaximizeLabel = (mac: boolean = isMac) => shortcutLabel("⌘⇧Enter", mac);
