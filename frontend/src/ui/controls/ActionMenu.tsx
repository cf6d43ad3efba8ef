// A menu of actions: a dropdown on wide screens, a bottom sheet on narrow ones (with a Cancel item
// at the end, and each submenu as a sheet of its own that starts with Back).

import * as Radix from "@radix-ui/react-dropdown-menu";
import { useState, type ReactElement, type ReactNode } from "react";
import { useBackClose } from "../../model/nav/overlay";
import { useNarrow } from "./media";
import { Tooltip } from "./Tooltip";

export type MenuItem = {
  label: string;
  icon?: ReactNode;
  /** A short monospace hint, such as a shortcut. */
  hint?: string;
  danger?: boolean;
  disabled?: boolean;
  separatorBefore?: boolean;
  onSelect?: () => void;
  /** The items of a submenu. */
  items?: MenuItem[];
};

export type ActionMenuProps = {
  trigger: ReactElement;
  items: MenuItem[];
  footer?: ReactNode;
  tooltip?: ReactNode;
  align?: "start" | "center" | "end";
  label?: string;
  /** Controlled open state, for menus that also open another way (a right click). */
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
};

const cx = (...parts: Array<string | false | undefined>) => parts.filter(Boolean).join(" ");

function itemClass(sheet: boolean, danger?: boolean) {
  return cx(
    "flex w-full cursor-default items-center gap-2 rounded-md px-2 outline-none select-none",
    "data-[highlighted]:bg-cx-chip data-[disabled]:opacity-40",
    sheet ? "min-h-11 text-[15px]" : "h-7 text-[13px]",
    danger ? "text-cx-red" : "text-cx-text",
  );
}

function contentClass(sheet: boolean) {
  return cx(
    "z-50 border border-cx-card-border bg-cx-card p-1 shadow-cx-pop",
    sheet
      ? "max-h-[calc(var(--cx-vvh)-var(--cx-safe-top)-48px)] overflow-y-auto rounded-t-[14px] pb-[max(4px,var(--cx-safe-bottom))]"
      : "min-w-[200px] rounded-[10px]",
  );
}

function Label({ item }: { item: MenuItem }) {
  return (
    <>
      {item.icon !== undefined && <span className="flex size-4 shrink-0 items-center justify-center text-cx-icon">{item.icon}</span>}
      <span className="min-w-0 flex-1 truncate">{item.label}</span>
      {item.hint !== undefined && <span className="font-mono text-[11px] text-cx-text-3">{item.hint}</span>}
    </>
  );
}

function Items({ items, sheet }: { items: MenuItem[]; sheet: boolean }) {
  return items.map((item, i) => (
    <div key={`${i}:${item.label}`} className="contents">
      {item.separatorBefore && i > 0 && <Radix.Separator className="my-1 h-px bg-cx-border-soft" />}
      {item.items === undefined ? (
        <Radix.Item className={itemClass(sheet, item.danger)} disabled={item.disabled} onSelect={() => item.onSelect?.()}>
          <Label item={item} />
        </Radix.Item>
      ) : (
        <Submenu item={item} sheet={sheet} />
      )}
    </div>
  ));
}

function Submenu({ item, sheet }: { item: MenuItem; sheet: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <Radix.Sub open={open} onOpenChange={setOpen}>
      <Radix.SubTrigger className={itemClass(sheet, item.danger)} disabled={item.disabled}>
        <Label item={item} />
        <span aria-hidden="true" className="text-cx-text-3">
          ›
        </span>
      </Radix.SubTrigger>
      <Radix.Portal>
        <Radix.SubContent className={contentClass(sheet)} data-cx-sheet={sheet ? "" : undefined} sideOffset={4} collisionPadding={8}>
          {sheet && (
            <Radix.Item
              className={itemClass(true)}
              onSelect={(event) => {
                // Back leaves the menu open on its first level.
                event.preventDefault();
                setOpen(false);
              }}
            >
              <span aria-hidden="true">‹</span>
              <span className="flex-1">Back</span>
            </Radix.Item>
          )}
          <Items items={item.items ?? []} sheet={sheet} />
        </Radix.SubContent>
      </Radix.Portal>
    </Radix.Sub>
  );
}

export function ActionMenu({ trigger, items, footer, tooltip, align = "start", label, ...controlled }: ActionMenuProps) {
  const sheet = useNarrow();
  const [ownOpen, setOwnOpen] = useState(false);
  const open = controlled.open ?? ownOpen;
  const setOpen = (next: boolean | ((was: boolean) => boolean)) => {
    const value = typeof next === "function" ? next(open) : next;
    setOwnOpen(value);
    controlled.onOpenChange?.(value);
  };
  useBackClose(open, () => setOpen(false));

  const button = (
    <Radix.Trigger
      asChild
      // A sheet opens on click, so that a finger scrolling past the trigger does not open it.
      onPointerDown={sheet ? (event) => event.preventDefault() : undefined}
      onClick={sheet ? () => setOpen((was) => !was) : undefined}
    >
      {trigger}
    </Radix.Trigger>
  );

  return (
    <Radix.Root open={open} onOpenChange={setOpen} modal={sheet}>
      {tooltip === undefined ? button : <Tooltip content={tooltip}>{button}</Tooltip>}
      <Radix.Portal>
        <Radix.Content
          className={contentClass(sheet)}
          data-cx-sheet={sheet ? "" : undefined}
          aria-label={label}
          side="bottom"
          align={align}
          sideOffset={4}
          collisionPadding={8}
        >
          <Items items={items} sheet={sheet} />
          {footer}
          {sheet && (
            <>
              <Radix.Separator className="my-1 h-px bg-cx-border-soft" />
              <Radix.Item className={cx(itemClass(true), "justify-center text-cx-text-2")}>Cancel</Radix.Item>
            </>
          )}
        </Radix.Content>
      </Radix.Portal>
    </Radix.Root>
  );
}
