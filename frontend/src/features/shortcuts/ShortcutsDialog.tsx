// The Keyboard shortcuts dialog: every line of the shortcut table, with its keys as caps.

import * as Radix from "@radix-ui/react-dialog";
import { Fragment } from "react";
import { isMac } from "../../platform/bridge/platform";
import { useBackClose } from "../../model/nav/overlay";
import { useStore } from "../../shared/store";
import { settingsStore } from "../../platform/storage/settings";
import { dialogRows, keyCaps, shortcutLabel } from "../../model/shortcuts/table";

function Keys({ label }: { label: string }) {
  return (
    <span className="flex shrink-0 items-center gap-1 text-[12px] text-cx-text-3">
      {keyCaps(shortcutLabel(label, isMac)).map((caps, i) => (
        <Fragment key={i}>
          {i > 0 && <span className="px-0.5">or</span>}
          {caps.map((cap, j) => (
            <kbd key={j} className="inline-flex h-5 min-w-5 items-center justify-center rounded border border-cx-border bg-cx-card px-1 font-mono text-[11px] text-cx-text-2">
              {cap}
            </kbd>
          ))}
        </Fragment>
      ))}
    </span>
  );
}

export function ShortcutsDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const sendOnEnter = useStore(settingsStore, (s) => s.sendOnEnter);
  useBackClose(open, () => onOpenChange(false));
  return (
    <Radix.Root open={open} onOpenChange={onOpenChange}>
      <Radix.Portal>
        <Radix.Overlay className="fixed inset-0 z-[80] bg-cx-scrim" />
        <Radix.Content
          aria-describedby={undefined}
          className="fixed top-1/2 left-1/2 z-[80] flex max-h-[calc(var(--cx-vvh)-48px)] w-[480px] max-w-[calc(100vw-32px)] -translate-x-1/2 -translate-y-1/2 flex-col rounded-[12px] border border-cx-card-border bg-cx-card text-cx-text shadow-cx-dialog"
        >
          <div className="flex items-center justify-between px-4 pt-3 pb-2">
            <Radix.Title className="text-[14px] font-semibold">Keyboard shortcuts</Radix.Title>
            <Radix.Close className="rounded-md px-2 py-1 text-[12.5px] text-cx-text-2 hover:bg-cx-chip">Close</Radix.Close>
          </div>
          <ul className="min-h-0 overflow-y-auto px-4 pb-3">
            {dialogRows(sendOnEnter).map((row) => (
              <li key={row.description} className="flex min-h-8 items-center justify-between gap-4 border-t border-cx-border-soft py-1 text-[13px]">
                <span className="min-w-0 text-cx-text-2">{row.description}</span>
                <Keys label={row.label} />
              </li>
            ))}
          </ul>
        </Radix.Content>
      </Radix.Portal>
    </Radix.Root>
  );
}
