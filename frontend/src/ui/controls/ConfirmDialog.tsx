// Asking before a destructive action: a small modal that says what is kept and what is lost. While
// the action runs, nothing closes it: not Escape, not a click outside, not the back button.

import * as Radix from "@radix-ui/react-dialog";
import { useState, type ReactNode } from "react";
import { errorText } from "../../platform/bridge/errors";
import { useBackClose } from "../../model/nav/overlay";
import { Button } from "./Button";

export type ConfirmDialogProps = {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  body: ReactNode;
  confirmLabel: string;
  /** The confirm button's text while the action runs ("Deleting…"); the confirm label when none. */
  busyLabel?: string;
  /** Runs the action; the dialog closes when it resolves and shows the error line when it rejects. */
  onConfirm: () => Promise<unknown> | unknown;
  danger?: boolean;
  /** An error line given by the caller. */
  error?: string | null;
};

export function ConfirmDialog({ open, onOpenChange, title, body, confirmLabel, busyLabel, onConfirm, danger = false, error }: ConfirmDialogProps) {
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const close = (next: boolean) => {
    if (running && !next) return;
    if (!next) setFailure(null);
    onOpenChange(next);
  };
  // A back press while the action runs is taken, and does nothing.
  useBackClose(open, () => close(false));

  const confirm = async () => {
    setRunning(true);
    setFailure(null);
    try {
      await onConfirm();
      setRunning(false);
      onOpenChange(false);
    } catch (e) {
      setRunning(false);
      setFailure(errorText(e));
    }
  };

  const shownError = failure ?? error ?? null;
  return (
    <Radix.Root open={open} onOpenChange={close}>
      <Radix.Portal>
        <Radix.Overlay className="fixed inset-0 z-50 bg-cx-scrim" />
        <Radix.Content
          className="fixed top-1/2 left-1/2 z-50 w-[340px] max-w-[calc(100vw-32px)] -translate-x-1/2 -translate-y-1/2 rounded-[12px] border border-cx-card-border bg-cx-card p-4 text-cx-text shadow-cx-dialog"
          onEscapeKeyDown={(event) => {
            if (running) event.preventDefault();
          }}
          onInteractOutside={(event) => {
            if (running) event.preventDefault();
          }}
        >
          <Radix.Title className="text-[14px] font-semibold">{title}</Radix.Title>
          <Radix.Description asChild>
            <div className="mt-2 text-[13px] text-cx-text-2">{body}</div>
          </Radix.Description>
          {shownError !== null && (
            <p role="alert" className="mt-2 text-[12.5px] text-cx-red">
              {shownError}
            </p>
          )}
          <div className="mt-4 flex justify-end gap-2">
            <Button size={28} disabled={running} onClick={() => close(false)}>
              Cancel
            </Button>
            <Button
              size={28}
              variant={danger ? "danger" : "primary"}
              disabled={running}
              aria-busy={running || undefined}
              onClick={() => void confirm()}
            >
              {running && busyLabel !== undefined ? busyLabel : confirmLabel}
            </Button>
          </div>
        </Radix.Content>
      </Radix.Portal>
    </Radix.Root>
  );
}
