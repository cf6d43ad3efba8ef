// Short notices at the bottom of the window, one toaster for the page.
//
//   toast("Copied");                                   // 3.2 s
//   toast("Chat archived", { label: "Undo", onClick }); // 6 s, with a button
//   toastSticky("gateway-update-failed", "…", { label: "Details", onClick });

import { Toaster as Sonner, toast as sonner } from "sonner";
import { useEffect, useState, type CSSProperties } from "react";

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

const BASE_BOTTOM = "calc(24px + var(--cx-safe-bottom, 0px))";
const FIND_FRAMES = 30;
const COMPOSER_GAP_PX = 12;
const CENTRE_ON_BOX_FROM_PX = 600;

type Placement = { bottom: number; centre: number | null };

/** The composer's box: the nearest ancestor of the "Message" text area with a visible top border. */
function composerBox(): HTMLElement | null {
  const field = document.querySelector<HTMLElement>('main[data-chat] textarea[aria-label="Message"]');
  for (let el = field?.parentElement ?? null; el !== null; el = el.parentElement) {
    const style = getComputedStyle(el);
    if (style.borderTopStyle !== "none" && style.borderTopStyle !== "hidden" && parseFloat(style.borderTopWidth) > 0) return el;
  }
  return null;
}

function placementOver(box: HTMLElement): Placement {
  const rect = box.getBoundingClientRect();
  return {
    bottom: Math.round(window.innerHeight - rect.top + COMPOSER_GAP_PX),
    centre: window.innerWidth > CENTRE_ON_BOX_FROM_PX ? Math.round(rect.left + rect.width / 2) : null,
  };
}

/** Where the toasts sit while the chat `chatKey` is open: above its composer, so they never cover it. */
function useComposerPlacement(chatKey: string | null): Placement | null {
  const [placement, setPlacement] = useState<Placement | null>(null);
  useEffect(() => {
    setPlacement(null);
    if (chatKey === null) return;
    let frame = 0;
    let left = FIND_FRAMES;
    let observer: ResizeObserver | null = null;
    let box: HTMLElement | null = null;
    const measure = () => {
      if (box === null) return;
      const next = placementOver(box);
      setPlacement((old) => (old !== null && old.bottom === next.bottom && old.centre === next.centre ? old : next));
    };
    const look = () => {
      box = composerBox();
      if (box !== null) {
        measure();
        observer = new ResizeObserver(measure);
        observer.observe(box);
        // The composer also moves, at its own size, when the chat screen's height changes (a bar
        // appearing under the screen).
        const screen = box.closest("main[data-chat]");
        if (screen !== null) observer.observe(screen);
        window.addEventListener("resize", measure);
        return;
      }
      if (--left > 0) frame = requestAnimationFrame(look);
    };
    frame = requestAnimationFrame(look);
    return () => {
      cancelAnimationFrame(frame);
      observer?.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [chatKey]);
  return placement;
}

/**
 * The page's one toaster: bottom centre, above the safe area; while a chat is open (`chatKey`), above
 * its composer.
 */
export function Toaster({ chatKey = null }: { chatKey?: string | null } = {}) {
  const placement = useComposerPlacement(chatKey);
  const bottom = placement === null ? BASE_BOTTOM : `${placement.bottom}px`;
  const style: CSSProperties = { "--width": "min(560px, calc(100vw - 32px))" } as CSSProperties;
  if (placement?.centre != null) style.left = `${placement.centre}px`;
  return (
    <Sonner
      position="bottom-center"
      gap={8}
      closeButton={false}
      offset={{ bottom }}
      mobileOffset={{ bottom, left: 16, right: 16 }}
      style={style}
      toastOptions={{ unstyled: true }}
    />
  );
}
