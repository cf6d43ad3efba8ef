export { applyAppearance, currentTheme, subscribeTheme, type Appearance, type Theme } from "../../platform/theme/theme";
export { useColorTheme, useTheme } from "./hooks";
export { ColorTheme } from "./ColorTheme";
