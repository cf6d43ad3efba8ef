// Terminal colours in command and tool output: foreground colours and decorations are kept,
// backgrounds dropped; the 16 standard colours become theme colours, and any other colour is kept
// but lightened (dark theme) or darkened (light theme) until it reads on the page's background.

import Anser from "anser";

export type AnsiSpan = { text: string; color?: string; bold?: boolean; dim?: boolean; italic?: boolean; underline?: boolean; strike?: boolean };

const STANDARD: Record<string, string> = {
  black: "var(--cx-text)",
  "bright-white": "var(--cx-text)",
  white: "var(--cx-text-2)",
  "bright-black": "var(--cx-text-3)",
  red: "var(--cx-red)",
  "bright-red": "var(--cx-red)",
  green: "var(--cx-green)",
  "bright-green": "var(--cx-green)",
  yellow: "var(--cx-yellow)",
  "bright-yellow": "var(--cx-yellow)",
  blue: "var(--cx-syn-number)",
  "bright-blue": "var(--cx-syn-number)",
  magenta: "var(--cx-syn-keyword)",
  "bright-magenta": "var(--cx-syn-keyword)",
  cyan: "var(--cx-blue)",
  "bright-cyan": "var(--cx-blue)",
};

/** The colour of an xterm 256-colour palette entry (16..255). */
export function paletteColour(n: number): [number, number, number] {
  if (n >= 232) {
    const grey = 8 + (n - 232) * 10;
    return [grey, grey, grey];
  }
  const i = n - 16;
  const level = (v: number) => (v === 0 ? 0 : 55 + v * 40);
  return [level(Math.floor(i / 36)), level(Math.floor(i / 6) % 6), level(i % 6)];
}

/** A colour adjusted for contrast against the theme's background. */
export function readableColour([r, g, b]: [number, number, number], theme: "light" | "dark"): [number, number, number] {
  const luminance = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
  if (theme === "dark" && luminance < 0.45) {
    const lift = (c: number) => Math.round(255 - ((255 - c) * 0.55) / (1 - luminance));
    return [lift(r), lift(g), lift(b)];
  }
  if (theme === "light" && luminance > 0.56) {
    const lower = (c: number) => Math.round((c * 0.56) / luminance);
    return [lower(r), lower(g), lower(b)];
  }
  return [r, g, b];
}

function rgbOf(text: string): [number, number, number] | null {
  const parts = text.split(",").map((p) => Number(p.trim()));
  return parts.length === 3 && parts.every((p) => Number.isInteger(p) && p >= 0 && p <= 255) ? (parts as [number, number, number]) : null;
}

function colourOf(fg: string | null, truecolor: string | null, theme: "light" | "dark"): string | undefined {
  if (fg === null || fg === "") return undefined;
  const name = fg.startsWith("ansi-") ? fg.slice(5) : fg;
  const standard = STANDARD[name];
  if (standard !== undefined) return standard;
  let rgb: [number, number, number] | null = null;
  if (name.startsWith("palette-")) rgb = paletteColour(Number(name.slice(8)));
  else if (name === "truecolor" && truecolor !== null) rgb = rgbOf(truecolor);
  if (rgb === null) return undefined;
  const [r, g, b] = readableColour(rgb, theme);
  return `rgb(${r}, ${g}, ${b})`;
}

/** Styled spans of `text`, or null when it holds no escape character (shown as it is). */
export function ansiSpans(text: string, theme: "light" | "dark"): AnsiSpan[] | null {
  if (!text.includes("\u001b")) return null;
  const spans: AnsiSpan[] = [];
  for (const entry of Anser.ansiToJson(text, { use_classes: true, remove_empty: true })) {
    if (entry.content === "") continue;
    const decorations = new Set(entry.decorations);
    const span: AnsiSpan = { text: entry.content };
    const color = colourOf(entry.fg, entry.fg_truecolor, theme);
    if (color !== undefined) span.color = color;
    if (decorations.has("bold")) span.bold = true;
    if (decorations.has("dim")) span.dim = true;
    if (decorations.has("italic")) span.italic = true;
    if (decorations.has("underline")) span.underline = true;
    if (decorations.has("strikethrough")) span.strike = true;
    spans.push(span);
  }
  return spans;
}
