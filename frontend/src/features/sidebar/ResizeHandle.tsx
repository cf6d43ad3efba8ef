// The handle that resizes a column: drag it, or use the Left and Right keys; a double click goes
// back to the initial width. The neighbouring content never gets narrower than 360 px.

import { useRef, type KeyboardEvent, type PointerEvent } from "react";
import { useStore } from "../../shared/store";
import type { createSizeStore } from "../../platform/storage/stores";

type SizeStore = ReturnType<typeof createSizeStore>;

const CONTENT_MIN_PX = 360;
const KEY_STEP_PX = 16;

export type ResizeHandleProps = { store: SizeStore; edge: "right" | "left"; label: string };

/** How wide the column may grow: as far as the neighbour can give without going under 360 px. */
export function growthLimit(width: number, neighbourWidth: number): number {
  return width + Math.max(0, neighbourWidth - CONTENT_MIN_PX);
}

export function ResizeHandle({ store, edge, label }: ResizeHandleProps) {
  const width = useStore(store, (s) => s.width);
  const bounds = useStore(store, (s) => s.bounds);
  const drag = useRef<{ x: number; width: number; limit: number } | null>(null);
  const handle = useRef<HTMLDivElement>(null);

  const limitNow = () => {
    const el = handle.current;
    const neighbour = edge === "right" ? el?.nextElementSibling : el?.previousElementSibling;
    const neighbourWidth = neighbour instanceof HTMLElement ? neighbour.getBoundingClientRect().width : Infinity;
    return growthLimit(store.getState().width, neighbourWidth);
  };

  const end = () => {
    if (drag.current === null) return;
    drag.current = null;
    document.documentElement.classList.remove("cx-resizing");
    store.getState().save();
  };

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (!event.isPrimary || event.button !== 0) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture(event.pointerId);
    drag.current = { x: event.clientX, width: store.getState().width, limit: limitNow() };
    document.documentElement.classList.add("cx-resizing");
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (d === null) return;
    const delta = edge === "right" ? event.clientX - d.x : d.x - event.clientX;
    store.getState().setWidth(Math.min(d.width + delta, Math.max(d.width, d.limit)));
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    event.preventDefault();
    const grow = (event.key === "ArrowRight") === (edge === "right");
    const current = store.getState().width;
    const next = grow ? Math.min(current + KEY_STEP_PX, Math.max(current, limitNow())) : current - KEY_STEP_PX;
    store.getState().setWidth(next);
    store.getState().save();
  };

  return (
    <div
      ref={handle}
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuenow={width}
      aria-valuemin={bounds.min}
      aria-valuemax={bounds.max}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={end}
      onPointerCancel={end}
      onLostPointerCapture={end}
      onKeyDown={onKeyDown}
      onDoubleClick={() => store.getState().reset()}
      className="relative z-10 -mx-[3px] w-[6px] shrink-0 cursor-col-resize outline-none after:absolute after:inset-y-0 after:left-[2px] after:w-[2px] after:bg-transparent hover:after:bg-cx-border focus-visible:after:bg-cx-blue"
    />
  );
}
