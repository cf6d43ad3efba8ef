// A modal with a title, a description and the content below, and the numbered steps that such a
// dialog walks through. While `busy` (its action is being sent) nothing closes it: not Escape, not a
// click outside, not the back button, not its close button.

import * as Radix from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import type { ReactNode } from "react";
import { useBackClose } from "../../model/nav/overlay";
import { IconButton } from "./Button";

export type ModalDialogWidth = 440 | 480;

const WIDTHS: Record<ModalDialogWidth, string> = {
  440: "w-[440px]",
  480: "w-[480px]",
};

export type ModalDialogProps = {
  open: boolean;
  onClose: () => void;
  title: string;
  description: ReactNode;
  busy?: boolean;
  /** A close button at the top right. */
  closeButton?: boolean;
  width?: ModalDialogWidth;
  children?: ReactNode;
};

export function ModalDialog({ open, onClose, title, description, busy = false, closeButton = false, width = 440, children }: ModalDialogProps) {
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
        <Radix.Overlay className="cx-fade-in fixed inset-0 z-50 bg-cx-scrim" />
        <Radix.Content
          className={`cx-pop-in fixed top-1/2 left-1/2 z-50 flex max-h-[calc(100vh-48px)] ${WIDTHS[width]} max-w-[calc(100vw-32px)] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 overflow-y-auto rounded-[12px] border border-cx-card-border bg-cx-card p-4 text-cx-text shadow-cx-dialog`}
        >
          <div className="flex items-start gap-2">
            <div className="min-w-0 flex-1">
              <Radix.Title className="text-[15px] font-semibold">{title}</Radix.Title>
              <Radix.Description className="mt-1 text-[12.5px] text-cx-text-3">{description}</Radix.Description>
            </div>
            {closeButton && (
              <Radix.Close asChild>
                <IconButton label="Close" disabled={busy}>
                  <X className="size-4" aria-hidden />
                </IconButton>
              </Radix.Close>
            )}
          </div>
          {children}
        </Radix.Content>
      </Radix.Portal>
    </Radix.Root>
  );
}

/** A numbered step of a dialog, ticked once done. */
export function DialogStep({ n, title, done = false, children }: { n: number; title: ReactNode; done?: boolean; children?: ReactNode }) {
  return (
    <div className="flex gap-2.5" data-step={n} data-done={done || undefined}>
      <span
        aria-hidden
        className={`mt-px inline-flex size-5 shrink-0 items-center justify-center rounded-full text-[11px] font-semibold ${
          done ? "bg-cx-green text-white" : "bg-cx-chip text-cx-text-2"
        }`}
      >
        {done ? "✓" : n}
      </span>
      <div className="flex min-w-0 flex-1 flex-col gap-2">
        <div className="text-[13px] text-cx-text">
          <span className="sr-only">{done ? `Step ${n}, done: ` : `Step ${n}: `}</span>
          {title}
        </div>
        {children}
      </div>
    </div>
  );
}
