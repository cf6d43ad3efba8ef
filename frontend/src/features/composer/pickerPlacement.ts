// Where the composer's pickers open: above the composer when there is room for them, else below
// it when that side has more, never shorter than MIN_PICKER_PX.
//
//   const { side, maxHeight } = pickerPlacement(card.getBoundingClientRect(), window.innerHeight);

import { useLayoutEffect, useState, type RefObject } from "react";

export const MIN_PICKER_PX = 160;
const EDGE_PX = 8;

export type PickerPlacement = { side: "above" | "below"; maxHeight: number };

export function pickerPlacement(anchor: { top: number; bottom: number }, viewportHeight: number): PickerPlacement {
  const above = Math.floor(anchor.top - EDGE_PX);
  const below = Math.floor(viewportHeight - anchor.bottom - EDGE_PX);
  const side = above >= MIN_PICKER_PX || above >= below ? "above" : "below";
  return { side, maxHeight: Math.max(MIN_PICKER_PX, side === "above" ? above : below) };
}

/** The placement for the element `anchor` while `open`, measured again when the window resizes. */
export function usePickerPlacement(anchor: RefObject<HTMLElement | null>, open: boolean): PickerPlacement & { anchorHeight: number } {
  const [placement, setPlacement] = useState<PickerPlacement & { anchorHeight: number }>({ side: "above", maxHeight: 280, anchorHeight: 0 });
  useLayoutEffect(() => {
    if (!open) return;
    const measure = () => {
      const el = anchor.current;
      if (el === null) return;
      const rect = el.getBoundingClientRect();
      const next = { ...pickerPlacement(rect, window.innerHeight), anchorHeight: rect.height };
      setPlacement((p) => (p.side === next.side && p.maxHeight === next.maxHeight && p.anchorHeight === next.anchorHeight ? p : next));
    };
    measure();
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [anchor, open]);
  return placement;
}
