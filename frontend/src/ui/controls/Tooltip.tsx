// Tooltips appear only where a pointer hovers: on hover by a mouse or pen, or when the trigger has
// keyboard focus. Devices without hover get none at all.

import * as Radix from "@radix-ui/react-tooltip";
import { useState, type FocusEvent, type ReactElement, type ReactNode } from "react";
import { useNoHover } from "./media";

export const TooltipProvider = Radix.Provider;

export type TooltipProps = {
  content: ReactNode;
  children: ReactElement;
  side?: "top" | "bottom" | "left" | "right";
  align?: "start" | "center" | "end";
  /** A disabled control gets no pointer events: it is wrapped so its tooltip still shows. */
  disabled?: boolean;
  maxWidth?: number;
  /**
   * Whether the pointer may move onto the tooltip and keep it open (the default). A tooltip that lies
   * over its trigger's neighbours says false: it closes as the pointer leaves the trigger, and it
   * never takes the pointer, so the control it covers is the one that is hovered and clicked.
   */
  hoverable?: boolean;
};

function focusIsVisible(target: Element): boolean {
  try {
    return target.matches(":focus-visible");
  } catch {
    return false;
  }
}

export function Tooltip({ content, children, side = "top", align = "center", disabled = false, maxWidth = 240, hoverable = true }: TooltipProps) {
  const noHover = useNoHover();
  const [open, setOpen] = useState(false);
  if (noHover) return children;
  const trigger = disabled ? (
    <span tabIndex={0} className="inline-flex [&>*]:pointer-events-none">
      {children}
    </span>
  ) : (
    children
  );
  return (
    <Radix.Root open={open} onOpenChange={setOpen} disableHoverableContent={!hoverable}>
      <Radix.Trigger
        asChild
        onFocus={(event: FocusEvent<HTMLElement>) => {
          // Focus from a click or from script is not keyboard focus: no tooltip for it.
          if (!focusIsVisible(event.currentTarget)) event.preventDefault();
        }}
      >
        {trigger}
      </Radix.Trigger>
      <Radix.Portal>
        <Radix.Content
          side={side}
          align={align}
          sideOffset={6}
          collisionPadding={8}
          style={{ maxWidth }}
          data-cx-passthrough={hoverable ? undefined : ""}
          className="z-50 rounded-md bg-cx-inverse px-2 py-1 text-[12px] leading-4 text-cx-on-inverse shadow-cx-pop"
        >
          {content}
        </Radix.Content>
      </Radix.Portal>
    </Radix.Root>
  );
}
