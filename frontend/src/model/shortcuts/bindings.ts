// Global key bindings from the shortcut table. Each component that binds keeps its handlers in an
// object; the bindings read the latest object at key time, so handlers always see current state.
// Bindings fire in text fields too, for repeated keys and during composition: the handlers decide.
//
//   useShortcutHandlers({ search: (event) => { event.preventDefault(); toggleSearch(); } });

import { useEffect } from "react";
import { useLatest } from "../../shared/latest";
import { matchKeyBindingPress, parseKeybinding, type KeyBindingPress } from "tinykeys";
import { isMac } from "../../platform/bridge/platform";
import { SHORTCUTS, type ActionKey } from "./table";

export type ShortcutHandlers = Partial<Record<ActionKey, (event: KeyboardEvent) => void>>;

/** The press of a combination, `$mod` being Meta on macOS and Control elsewhere. */
export function parseCombination(combination: string, mac: boolean = isMac): KeyBindingPress {
  const [press] = parseKeybinding(combination.replace(/\$mod/g, mac ? "Meta" : "Control"));
  if (press === undefined) throw new Error(`not a key combination: ${combination}`);
  return press;
}

export type Binding = { action: ActionKey; press: KeyBindingPress };

export function tableBindings(mac: boolean = isMac): Binding[] {
  return SHORTCUTS.flatMap((row) =>
    row.combination !== undefined && row.action !== undefined ? [{ action: row.action, press: parseCombination(row.combination, mac) }] : [],
  );
}

/** The action of the first binding the event matches. */
export function matchShortcut(event: KeyboardEvent, bindings: readonly Binding[]): ActionKey | undefined {
  return bindings.find((b) => matchKeyBindingPress(event, b.press))?.action;
}

export function useShortcutHandlers(handlers: ShortcutHandlers): void {
  const latest = useLatest(handlers);
  useEffect(() => {
    const bindings = tableBindings();
    const onKeyDown = (event: KeyboardEvent) => {
      const action = matchShortcut(event, bindings);
      if (action !== undefined) latest.current[action]?.(event);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [latest]);
}
