// The key bar under the terminal on touch devices: keys a soft keyboard lacks. Its buttons never
// take focus (the shell keeps it); one press sends once, and the arrows repeat while held.

import { ArrowDown, ArrowLeft, ArrowRight, ArrowUp } from "lucide-react";
import { useEffect, useRef } from "react";
import { KEY_BAR, REPEAT_DELAY_MS, REPEAT_EVERY_MS, repeats, type BarKey } from "./keys";

const ARROWS = { up: ArrowUp, down: ArrowDown, left: ArrowLeft, right: ArrowRight } as const;

export function KeyBar({ ctrlArmed, onKey }: { ctrlArmed: boolean; onKey: (key: BarKey) => void }) {
  const timers = useRef<{ delay: number | null; every: number | null }>({ delay: null, every: null });
  const pressed = useRef(false);

  const stop = () => {
    if (timers.current.delay !== null) window.clearTimeout(timers.current.delay);
    if (timers.current.every !== null) window.clearInterval(timers.current.every);
    timers.current = { delay: null, every: null };
  };
  useEffect(() => stop, []);

  return (
    <div role="toolbar" aria-label="Terminal keys" className="flex shrink-0 gap-1 overflow-x-auto border-t border-cx-border-soft px-2 py-1">
      {KEY_BAR.map((key) => {
        const isCtrl = key.kind === "ctrl";
        const Arrow = key.kind === "arrow" ? ARROWS[key.key] : null;
        return (
          <button
            key={key.key}
            type="button"
            tabIndex={-1}
            aria-label={key.label}
            aria-pressed={isCtrl ? ctrlArmed : undefined}
            className={`h-8 min-w-9 rounded-md px-2 font-mono text-[13px] ${isCtrl && ctrlArmed ? "bg-cx-text text-cx-canvas" : "bg-cx-chip text-cx-text"}`}
            onMouseDown={(e) => e.preventDefault()}
            onContextMenu={(e) => e.preventDefault()}
            onPointerDown={(e) => {
              if (!e.isPrimary || e.button !== 0) return;
              e.preventDefault();
              pressed.current = true;
              stop();
              onKey(key);
              if (repeats(key)) {
                timers.current.delay = window.setTimeout(() => {
                  timers.current.every = window.setInterval(() => onKey(key), REPEAT_EVERY_MS);
                }, REPEAT_DELAY_MS);
              }
            }}
            onPointerUp={stop}
            onPointerCancel={stop}
            onPointerLeave={stop}
            onClick={() => {
              // The click after a press was already sent; a click of its own (keyboard, assistive
              // tools) sends once.
              if (pressed.current) {
                pressed.current = false;
                return;
              }
              onKey(key);
            }}
          >
            {Arrow !== null ? <Arrow aria-hidden="true" className="size-4" /> : key.kind === "arrow" ? null : key.face}
          </button>
        );
      })}
    </div>
  );
}
