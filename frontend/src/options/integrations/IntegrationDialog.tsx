// The small dialog with numbered steps through which Slack, Linear and GitHub are connected, and
// the question asked before a service is disconnected.

import * as Radix from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useBackClose } from "../../nav/overlay";
import { IconButton } from "../../ui/Button";
import { ConfirmDialog } from "../../ui/ConfirmDialog";

export function IntegrationDialog({
  open,
  onClose,
  title,
  description,
  children,
}: {
  open: boolean;
  onClose: () => void;
  title: string;
  description: ReactNode;
  children?: ReactNode;
}) {
  useBackClose(open, onClose);
  return (
    <Radix.Root
      open={open}
      onOpenChange={(next) => {
        if (!next) onClose();
      }}
    >
      <Radix.Portal>
        <Radix.Overlay className="cx-fade-in fixed inset-0 z-50 bg-cx-scrim" />
        <Radix.Content className="cx-pop-in fixed top-1/2 left-1/2 z-50 flex max-h-[calc(100vh-48px)] w-[440px] max-w-[calc(100vw-32px)] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 overflow-y-auto rounded-[12px] border border-cx-card-border bg-cx-card p-4 text-cx-text shadow-cx-dialog">
          <div className="flex items-start gap-2">
            <div className="min-w-0 flex-1">
              <Radix.Title className="text-[15px] font-semibold">{title}</Radix.Title>
              <Radix.Description className="mt-1 text-[12.5px] text-cx-text-3">{description}</Radix.Description>
            </div>
            <Radix.Close asChild>
              <IconButton label="Close">
                <X className="size-4" aria-hidden />
              </IconButton>
            </Radix.Close>
          </div>
          {children}
        </Radix.Content>
      </Radix.Portal>
    </Radix.Root>
  );
}

export function IntegrationStep({ n, title, done = false, children }: { n: number; title: ReactNode; done?: boolean; children?: ReactNode }) {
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

/** "Disconnect {service}?": the body, or the last attempt's error; cancelling forgets that error. */
export function DisconnectDialog({
  open,
  onOpenChange,
  service,
  body,
  run,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  service: string;
  body: ReactNode;
  run: () => Promise<unknown>;
}) {
  const [running, setRunning] = useState(false);
  return (
    <ConfirmDialog
      open={open}
      onOpenChange={onOpenChange}
      title={`Disconnect ${service}?`}
      body={body}
      danger
      confirmLabel={running ? "Disconnecting…" : "Disconnect"}
      onConfirm={async () => {
        setRunning(true);
        try {
          await run();
        } finally {
          setRunning(false);
        }
      }}
    />
  );
}
