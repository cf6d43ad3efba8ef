// Agents' usage in the status bar.

export { StatusBar, useStatusBarTrailing } from "./statusBarSlot";
