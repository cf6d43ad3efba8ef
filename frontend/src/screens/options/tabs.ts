// The Options tabs, their letters, and which tab a key chooses. Kept apart from the screen so that
// the key rules can be checked as a table.

import { isTabKey } from "../../model/shortcuts/keys";
import type { OptionsTabId } from "../../model/options/types";

export type OptionsTab = { id: OptionsTabId; label: string; letter: string };

export const OPTIONS_TABS: readonly OptionsTab[] = [
  { id: "general", label: "General", letter: "u" },
  { id: "notifications", label: "Notifications", letter: "o" },
  { id: "sandboxes", label: "Machines", letter: "i" },
  { id: "agents", label: "Agents", letter: "a" },
  { id: "collaboration", label: "Collaboration", letter: "d" },
  { id: "skills", label: "Skills", letter: "s" },
  { id: "integrations", label: "Integrations", letter: "t" },
  { id: "account", label: "Account", letter: "y" },
];

const IDS = new Set<string>(OPTIONS_TABS.map((t) => t.id));

/** A tab id from elsewhere in the page (a request, a stored view); unknown ids are none. */
export function optionsTabId(value: unknown): OptionsTabId | null {
  if (typeof value !== "string" || !IDS.has(value)) return null;
  return OPTIONS_TABS.find((t) => t.id === value)?.id ?? null;
}

/** The tab `step` places after `from`, wrapping around the strip. */
export function stepTab(from: OptionsTabId, step: number): OptionsTabId {
  const at = OPTIONS_TABS.findIndex((t) => t.id === from);
  const n = OPTIONS_TABS.length;
  const next = (((at < 0 ? 0 : at) + step) % n + n) % n;
  return OPTIONS_TABS[next]!.id;
}

export type TabKey = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

/**
 * The tab a key press chooses, or null. The letter comes from the key when it is a Latin letter,
 * else from the physical key, so that the shortcuts work on other keyboard layouts. Ctrl+A in a
 * text field stays select-all.
 */
export function tabForKey(
  event: TabKey,
  current: OptionsTabId,
  { mac, inTextField }: { mac: boolean; inTextField: boolean },
): OptionsTabId | null {
  if (isTabKey(event) && event.ctrlKey && !event.metaKey && !event.altKey) {
    return stepTab(current, event.shiftKey ? -1 : 1);
  }
  const primary = mac ? event.metaKey : event.ctrlKey;
  const other = mac ? event.ctrlKey : event.metaKey;
  if (!primary || other || event.altKey || event.shiftKey) return null;
  let letter: string | null = null;
  if (/^[a-z]$/i.test(event.key)) letter = event.key.toLowerCase();
  else if (/^Key[A-Z]$/.test(event.code)) letter = event.code.slice(3).toLowerCase();
  if (letter === null) return null;
  const chosen = OPTIONS_TABS.find((t) => t.letter === letter);
  if (chosen === undefined) return null;
  if (letter === "a" && inTextField) return null;
  return chosen.id;
}

/** Whether the focus is where Ctrl+A selects text. */
export function isTextField(element: Element | null): boolean {
  if (element === null) return false;
  if (element instanceof HTMLElement && element.isContentEditable) return true;
  const tag = element.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT";
}

/** The tooltip of a tab button: "⌘U" on macOS, "Ctrl+U" elsewhere. */
export function tabShortcutText(letter: string, mac: boolean): string {
  return (mac ? "⌘" : "Ctrl+") + letter.toUpperCase();
}

/** The tab button's declared shortcut, as `aria-keyshortcuts` writes it. */
export function tabKeyShortcuts(letter: string, mac: boolean): string {
  return (mac ? "Meta+" : "Control+") + letter;
}

/** Where the label underlines its letter while the modifier is held: the first occurrence, or -1. */
export function letterIndex(label: string, letter: string): number {
  return label.toLowerCase().indexOf(letter);
}

export const STRIP_MARGIN_PX = 28;

/**
 * The strip's new scroll position that shows a tab with the margin on either side, moving as little
 * as possible; the same position when the tab already shows.
 */
export function stripScrollFor(
  { scrollLeft, clientWidth }: { scrollLeft: number; clientWidth: number },
  { offsetLeft, offsetWidth }: { offsetLeft: number; offsetWidth: number },
  margin: number = STRIP_MARGIN_PX,
): number {
  const start = offsetLeft - margin;
  const end = offsetLeft + offsetWidth + margin;
  if (start < scrollLeft) return Math.max(0, start);
  if (end > scrollLeft + clientWidth) return end - clientWidth;
  return scrollLeft;
}

/** Which ends of the strip fade: those that can still scroll. */
export function stripFades({ scrollLeft, clientWidth, scrollWidth }: { scrollLeft: number; clientWidth: number; scrollWidth: number }) {
  return { start: scrollLeft > 0.5, end: scrollLeft + clientWidth < scrollWidth - 0.5 };
}
