// Media conditions as hooks, so a control changes form when the window narrows or a mouse appears.

import { useSyncExternalStore } from "react";
import { NARROW_QUERY, NO_HOVER_QUERY } from "../../platform/bridge/platform";

function useMedia(query: string): boolean {
  return useSyncExternalStore(
    (onChange) => {
      if (typeof window.matchMedia !== "function") return () => {};
      const list = window.matchMedia(query);
      list.addEventListener("change", onChange);
      return () => list.removeEventListener("change", onChange);
    },
    () => typeof window.matchMedia === "function" && window.matchMedia(query).matches,
    () => false,
  );
}

/** The window is phone-narrow (at most 639.98 CSS pixels). */
export function useNarrow(): boolean {
  return useMedia(NARROW_QUERY);
}

/** No input device can hover. */
export function useNoHover(): boolean {
  return useMedia(NO_HOVER_QUERY);
}
