export { applyAppearance, currentTheme, subscribeTheme, type Appearance, type Theme } from "./theme";
export { useColorTheme, useTheme } from "./hooks";
export { ColorTheme } from "./ColorTheme";
