// What a key of the terminal sends: the Control form of one character, the translation of typed
// input while the key bar's Control is armed, and the key bar's keys with their bytes.

const ESC = "\x1b";

/** The Control form of one character; a character without one comes back unchanged. */
export function controlForm(ch: string): string {
  if (ch.length !== 1) return ch;
  const code = ch.charCodeAt(0);
  if ((code >= 65 && code <= 90) || (code >= 97 && code <= 122)) return String.fromCharCode(code & 31);
  switch (ch) {
    case " ":
    case "@":
      return "\x00";
    case "[":
      return ESC;
    case "\\":
      return "\x1c";
    case "]":
      return "\x1d";
    case "^":
      return "\x1e";
    case "_":
    case "/":
      return "\x1f";
    case "?":
      return "\x7f";
    default:
      return ch;
  }
}

/** The letter of an arrow key's sequence (ESC, "[" or "O", one of A-D), or null. */
function arrowLetter(data: string): string | null {
  if (data.length !== 3 || data[0] !== ESC || (data[1] !== "[" && data[1] !== "O")) return null;
  return "ABCD".includes(data[2]!) ? data[2]! : null;
}

/**
 * Typed data while Control may be armed: an arrow becomes its Control form, one character its
 * Control form; both disarm. Other data starting with ESC passes and keeps Control armed; any
 * other data passes and disarms.
 */
export function translateTyped(data: string, ctrlArmed: boolean): { data: string; ctrlArmed: boolean } {
  if (!ctrlArmed) return { data, ctrlArmed: false };
  const arrow = arrowLetter(data);
  if (arrow !== null) return { data: `${ESC}[1;5${arrow}`, ctrlArmed: false };
  if ([...data].length === 1) return { data: controlForm(data), ctrlArmed: false };
  if (data.startsWith(ESC)) return { data, ctrlArmed: true };
  return { data, ctrlArmed: false };
}

export type BarKey =
  | { key: string; label: string; face: string; kind: "text"; text: string }
  | { key: "ctrl"; label: "Control"; face: "ctrl"; kind: "ctrl" }
  | { key: "up" | "down" | "left" | "right"; label: string; kind: "arrow"; letter: "A" | "B" | "C" | "D" };

/** The key bar, in order. */
export const KEY_BAR: readonly BarKey[] = [
  { key: "esc", label: "Escape", face: "esc", kind: "text", text: ESC },
  { key: "tab", label: "Tab", face: "tab", kind: "text", text: "\t" },
  { key: "ctrl", label: "Control", face: "ctrl", kind: "ctrl" },
  { key: "up", label: "Up", kind: "arrow", letter: "A" },
  { key: "down", label: "Down", kind: "arrow", letter: "B" },
  { key: "left", label: "Left", kind: "arrow", letter: "D" },
  { key: "right", label: "Right", kind: "arrow", letter: "C" },
  { key: "|", label: "Pipe", face: "|", kind: "text", text: "|" },
  { key: "~", label: "Tilde", face: "~", kind: "text", text: "~" },
  { key: "/", label: "Slash", face: "/", kind: "text", text: "/" },
  { key: "-", label: "Dash", face: "-", kind: "text", text: "-" },
];

/** The bytes a key of the bar sends (nothing for the Control toggle). */
export function barKeyBytes(key: BarKey, ctrlArmed: boolean, applicationCursor: boolean): string {
  switch (key.kind) {
    case "ctrl":
      return "";
    case "arrow":
      if (ctrlArmed) return `${ESC}[1;5${key.letter}`;
      return `${ESC}${applicationCursor ? "O" : "["}${key.letter}`;
    case "text":
      // Escape and Tab have no other form; the glyphs take their Control form when armed.
      if (!ctrlArmed || key.key === "esc" || key.key === "tab") return key.text;
      return controlForm(key.text);
  }
}

/** Whether a key repeats while held. */
export const repeats = (key: BarKey) => key.kind === "arrow";

export const REPEAT_DELAY_MS = 400;
export const REPEAT_EVERY_MS = 60;
