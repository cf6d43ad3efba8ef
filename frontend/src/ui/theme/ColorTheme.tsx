import type { ReactNode } from "react";
import type { Appearance } from "../../platform/theme/theme";
import { useColorTheme } from "./hooks";

/** The outermost provider: applies the appearance setting to the whole document. */
export function ColorTheme({ appearance, children }: { appearance: Appearance; children: ReactNode }) {
  useColorTheme(appearance);
  return children;
}
