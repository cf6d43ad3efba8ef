// Short notices at the bottom of the window, one toaster for the page.
//
//   toast("Copied");                                   // 3.2 s
//   toast("Chat archived", { label: "Undo", onClick }); // 6 s, with a button
//   toastSticky("gateway-update-failed", "…", { label: "Details", onClick });

import { Toaster as Sonner, toast as sonner } from "sonner";
import type { CSSProperties } from "react";

export type ToastAction = { label: string; onClick: () => void };
export type ToastId = string | number;

const SHORT_MS = 3200;
const WITH_ACTION_MS = 6000;

let actionCounter = 0;

type Tone = "plain" | "error" | "alert";

function ToastBody({
  id,
  message,
  tone,
  action,
  dismissLabel,
}: {
  id: ToastId;
  message: string;
  tone: Tone;
  action?: ToastAction;
  dismissLabel?: string;
}) {
  return (
    <div
      role={tone === "alert" ? "alert" : "status"}
      className="flex h-10 w-[var(--width)] max-w-full items-center gap-2 rounded-[10px] bg-cx-inverse px-3 text-[13px] text-cx-on-inverse shadow-cx-pop"
    >
      {tone !== "plain" && (
        <span aria-hidden="true" className={`size-1.5 shrink-0 rounded-full ${tone === "error" ? "bg-cx-red" : "bg-cx-orange"}`} />
      )}
      <span className="min-w-0 flex-1 truncate">{message}</span>
      {action !== undefined && (
        <button
          type="button"
          className="shrink-0 rounded-md px-2 py-1 text-[12.5px] font-medium text-cx-on-inverse underline-offset-2 hover:underline"
          onClick={() => {
            sonner.dismiss(id);
            action.onClick();
          }}
        >
          {action.label}
        </button>
      )}
      {dismissLabel !== undefined && (
        <button
          type="button"
          className="shrink-0 rounded-md px-2 py-1 text-[12.5px] opacity-70 hover:opacity-100"
          onClick={() => sonner.dismiss(id)}
        >
          {dismissLabel}
        </button>
      )}
    </div>
  );
}

/** A short notice; with an action it has a button and stays longer. Returns its id. */
export function toast(message: string, action?: ToastAction, { id }: { id?: ToastId } = {}): ToastId {
  if (action === undefined) {
    return sonner.custom((tid) => <ToastBody id={tid} message={message} tone="plain" />, { id, duration: SHORT_MS });
  }
  const tid = id ?? `action-${++actionCounter}`;
  sonner.custom(() => <ToastBody id={tid} message={message} tone="plain" action={action} />, { id: tid, duration: WITH_ACTION_MS });
  return tid;
}

export function toastError(message: string): ToastId {
  return sonner.custom((tid) => <ToastBody id={tid} message={message} tone="error" />, { duration: SHORT_MS });
}

/** An alert that stays until dismissed or replaced under its id. */
export function toastSticky(id: string, message: string, action: ToastAction): ToastId {
  return sonner.custom(() => <ToastBody id={id} message={message} tone="alert" action={action} dismissLabel="Dismiss" />, {
    id,
    duration: Infinity,
  });
}

export function dismissToast(id: ToastId): void {
  sonner.dismiss(id);
}

/** The page's one toaster: bottom centre, above the safe area. */
export function Toaster() {
  return (
    <Sonner
      position="bottom-center"
      gap={8}
      closeButton={false}
      offset={{ bottom: "calc(24px + var(--cx-safe-bottom, 0px))" }}
      mobileOffset={{ bottom: "calc(24px + var(--cx-safe-bottom, 0px))", left: 16, right: 16 }}
      style={{ "--width": "min(560px, calc(100vw - 32px))" } as CSSProperties}
      toastOptions={{ unstyled: true }}
    />
  );
}
