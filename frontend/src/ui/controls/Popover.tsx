// A controlled popover, below and start-aligned by default; optionally a bottom sheet on narrow
// screens. The button that toggles it carries data-cx-popover-toggle with the popover's toggle id,
// so that pressing it closes the popover instead of closing and reopening it.

import * as Radix from "@radix-ui/react-popover";
import type { ReactNode } from "react";
import { useBackClose } from "../../model/nav/overlay";
import { useNarrow } from "./media";

export type PopoverProps = {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** The element the popover hangs from (usually the toggle button). */
  anchor: ReactNode;
  children: ReactNode;
  toggleId?: string;
  side?: "top" | "bottom" | "left" | "right";
  align?: "start" | "center" | "end";
  /** Move the focus into the popover when it opens. */
  focusOnOpen?: boolean;
  /** On narrow screens, a bottom sheet with a scrim and a Cancel button. */
  sheetOnNarrow?: boolean;
  className?: string;
  label?: string;
};

export function Popover({
  open,
  onOpenChange,
  anchor,
  children,
  toggleId,
  side = "bottom",
  align = "start",
  focusOnOpen = false,
  sheetOnNarrow = false,
  className = "",
  label,
}: PopoverProps) {
  const narrow = useNarrow();
  const sheet = sheetOnNarrow && narrow;
  useBackClose(open, () => onOpenChange(false));
  return (
    <Radix.Root open={open} onOpenChange={onOpenChange}>
      <Radix.Anchor asChild>{anchor}</Radix.Anchor>
      <Radix.Portal>
        <>
          {sheet && open && (
            <div className="fixed inset-0 z-40 bg-cx-scrim" aria-hidden="true" onClick={() => onOpenChange(false)} />
          )}
          <Radix.Content
            side={side}
            align={align}
            sideOffset={4}
            collisionPadding={8}
            aria-label={label}
            data-cx-sheet={sheet ? "" : undefined}
            onOpenAutoFocus={(event) => {
              if (!focusOnOpen) event.preventDefault();
            }}
            onInteractOutside={(event) => {
              const target = event.target as Element | null;
              if (toggleId !== undefined && target?.closest?.(`[data-cx-popover-toggle="${CSS.escape(toggleId)}"]`)) {
                event.preventDefault();
              }
            }}
            className={`z-50 rounded-[10px] border border-cx-card-border bg-cx-card text-cx-text shadow-cx-pop ${
              sheet ? "rounded-b-none pb-[var(--cx-safe-bottom)]" : ""
            } ${className}`}
          >
            {children}
            {sheet && (
              <button
                type="button"
                className="flex min-h-11 w-full items-center justify-center border-t border-cx-border text-[15px] text-cx-text-2"
                onClick={() => onOpenChange(false)}
              >
                Cancel
              </button>
            )}
          </Radix.Content>
        </>
      </Radix.Portal>
    </Radix.Root>
  );
}
