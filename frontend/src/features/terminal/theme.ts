// The emulator's fixed settings and its colours, read from the theme's variables.

import type { ITerminalOptions, ITheme } from "@xterm/xterm";
import { isMac } from "../../platform/bridge";

const variable = (name: string) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();

export function terminalTheme(): ITheme {
  const v = (name: string) => variable(name) || undefined;
  const red = v("--cx-red");
  const green = v("--cx-green");
  const yellow = v("--cx-yellow");
  const blue = v("--cx-blue");
  const magenta = v("--cx-syn-keyword");
  const cyan = v("--cx-term-cyan");
  return {
    background: v("--cx-term-bg"),
    cursorAccent: v("--cx-term-bg"),
    foreground: v("--cx-text"),
    cursor: v("--cx-text"),
    selectionBackground: v("--cx-blue-tint"),
    black: v("--cx-term-black"),
    red,
    brightRed: red,
    green,
    brightGreen: green,
    yellow,
    brightYellow: yellow,
    blue,
    brightBlue: blue,
    magenta,
    brightMagenta: magenta,
    cyan,
    brightCyan: cyan,
    white: v("--cx-term-white"),
    brightBlack: v("--cx-term-bright-black"),
    brightWhite: v("--cx-term-bright-white"),
  };
}

export const FONT_SIZE = 12.5;

export function monoFamily(): string {
  return variable("--cx-font-mono") || "monospace";
}

export function terminalOptions(): ITerminalOptions {
  return {
    fontFamily: monoFamily(),
    fontSize: FONT_SIZE,
    lineHeight: 1.35,
    cursorBlink: true,
    cursorStyle: "bar",
    cursorWidth: 2,
    scrollback: 5000,
    macOptionIsMeta: isMac,
    theme: terminalTheme(),
  };
}
