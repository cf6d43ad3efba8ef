import { useLayoutEffect, useSyncExternalStore } from "react";
import { applyAppearance, currentTheme, subscribeTheme, type Appearance, type Theme } from "../../platform/theme/theme";

/**
 * Keeps the root element's theme in line with the appearance setting. A layout effect, so the
 * palette is right before the first paint of what the component draws.
 */
export function useColorTheme(appearance: Appearance): void {
  useLayoutEffect(() => applyAppearance(appearance), [appearance]);
}

/** The palette in force, for components that draw theme-dependent things in script. */
export function useTheme(): Theme {
  return useSyncExternalStore(subscribeTheme, currentTheme, () => "light");
}
