// The quick switch: holding the primary modifier numbers the first ten chats (after 100 ms), and a
// digit opens one of them. The numbers are taken when the modifier goes down, so they do not move
// while chats reorder.
//
//   const quick = createQuickSwitch({ mac, rows: () => order, show, open, blocked: isOverlayOpen });
//   window.addEventListener("keydown", quick.keydown);

import { isMac } from "../../platform/bridge/platform";

const SHOW_AFTER_MS = 100;

export type QuickSwitchOptions<R> = {
  mac?: boolean;
  /** The rows in sidebar order, now. */
  rows: () => readonly R[];
  /** The rows to number, or null to hide the numbers. */
  show: (rows: readonly R[] | null) => void;
  open: (row: R) => void;
  /** An overlay is open. */
  blocked: () => boolean;
  /** A chat is open, so the archive chord stays usable while numbers show. */
  canArchive?: () => boolean;
  delayMs?: number;
};

type KeyEventish = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey" | "isComposing" | "repeat"> & {
  preventDefault(): void;
};

function digitOf(event: Pick<KeyboardEvent, "key" | "code">): number | undefined {
  const match = /^Digit([0-9])$/.exec(event.code) ?? /^([0-9])$/.exec(event.key);
  return match === null ? undefined : Number(match[1]);
}

export function createQuickSwitch<R>(options: QuickSwitchOptions<R>) {
  const mac = options.mac ?? isMac;
  const modifierKey = mac ? "Meta" : "Control";
  const delayMs = options.delayMs ?? SHOW_AFTER_MS;
  let snapshot: R[] | null = null;
  let cancelled = false;
  let shown = false;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const hide = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (shown) options.show(null);
    shown = false;
  };
  const reset = () => {
    hide();
    snapshot = null;
    cancelled = false;
  };
  const cancel = () => {
    hide();
    cancelled = true;
  };
  const take = () => (snapshot = options.rows().slice(0, 10));

  return {
    keydown(event: KeyEventish) {
      const primary = mac ? event.metaKey : event.ctrlKey;
      const other = mac ? event.ctrlKey : event.metaKey;
      if (!primary) {
        reset();
        return;
      }
      if (event.isComposing || event.altKey || event.shiftKey || other || options.blocked()) {
        cancel();
        return;
      }
      if (event.key === modifierKey) {
        if (event.repeat || snapshot !== null || cancelled) return;
        take();
        timer = setTimeout(() => {
          timer = null;
          if (options.blocked()) {
            cancel();
            return;
          }
          shown = true;
          options.show(snapshot ?? []);
        }, delayMs);
        return;
      }
      const digit = digitOf(event);
      if (digit !== undefined) {
        if (cancelled) return;
        const rows = snapshot ?? take();
        const row = rows[digit === 0 ? 9 : digit - 1];
        if (row === undefined) return;
        event.preventDefault();
        if (!event.repeat) options.open(row);
        return;
      }
      if ((event.key === "e" || event.key === "E") && options.canArchive?.() === true) return;
      cancel();
    },
    keyup(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey">) {
      const primary = mac ? event.metaKey : event.ctrlKey;
      if (event.key === modifierKey || !primary) reset();
    },
    reset,
    cancel,
  };
}
