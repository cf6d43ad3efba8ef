// Media conditions as hooks, so a control changes form when the window narrows or a mouse appears.

import { useSyncExternalStore } from "react";
import { mediaList, NARROW_QUERY, NO_HOVER_QUERY } from "../../platform/bridge/platform";

function useMedia(query: string): boolean {
  return useSyncExternalStore(
    (onChange) => {
      const list = mediaList(query);
      if (list === null) return () => {};
      list.addEventListener("change", onChange);
      return () => list.removeEventListener("change", onChange);
    },
    () => mediaList(query)?.matches === true,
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
