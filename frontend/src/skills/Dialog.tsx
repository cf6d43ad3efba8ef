// The frame of the tab's two dialogs: a modal with a title and a description that refuses to close
// while its action is being sent (Escape, a click outside and the back button do nothing then).

import * as Radix from "@radix-ui/react-dialog";
import type { ReactNode } from "react";
import { useBackClose } from "../nav/overlay";

export function SkillsDialog({
  open,
  busy,
  onClose,
  title,
  description,
  children,
}: {
  open: boolean;
  busy: boolean;
  onClose: () => void;
  title: string;
  description: string;
  children: ReactNode;
}) {
  const close = () => {
    if (!busy) onClose();
  };
  useBackClose(open, close);
  return (
    <Radix.Root
      open={open}
      onOpenChange={(next) => {
        if (!next) close();
      }}
    >
      <Radix.Portal>
        <Radix.Overlay className="fixed inset-0 z-50 bg-cx-scrim" />
        <Radix.Content className="fixed top-1/2 left-1/2 z-50 max-h-[calc(100vh-32px)] w-[480px] max-w-[calc(100vw-32px)] -translate-x-1/2 -translate-y-1/2 overflow-y-auto rounded-[12px] border border-cx-card-border bg-cx-card p-4 text-cx-text shadow-cx-dialog">
          <Radix.Title className="text-[14px] font-semibold">{title}</Radix.Title>
          <Radix.Description className="mt-1 text-[12.5px] text-cx-text-3">{description}</Radix.Description>
          {children}
        </Radix.Content>
      </Radix.Portal>
    </Radix.Root>
  );
}

/** A numbered step of a dialog, ticked once done. */
export function Step({ n, title, done = false, children }: { n: number; title: string; done?: boolean; children: ReactNode }) {
  return (
    <div className="mt-4">
      <div className="flex items-center gap-2 text-[13px] font-medium">
        <span
          aria-hidden
          className={`inline-flex size-5 items-center justify-center rounded-full text-[11px] ${done ? "bg-cx-green text-white" : "bg-cx-chip text-cx-text-2"}`}
        >
          {done ? "✓" : n}
        </span>
        <span data-done={done || undefined}>{title}</span>
      </div>
      <div className="mt-2 pl-7">{children}</div>
    </div>
  );
}

export const FIELD =
  "w-full rounded-[6px] border border-cx-border bg-cx-canvas px-2 py-1 text-[12.5px] text-cx-text placeholder:text-cx-text-3 disabled:opacity-60";
