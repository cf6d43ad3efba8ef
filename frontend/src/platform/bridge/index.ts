// The page's way to the native side: typed command wrappers, failures and their sentence, the shell
// events, links, the terminal handle and the platform checks.

export * from "./commands";
export * from "./errors";
export * from "./events";
export * from "./links";
export * from "./platform";
export * from "./terminal";
export type * from "./types";
export { Channel, inShell, invokeCommand, listen, type CommandArgs, type ShellBridge, type ShellEvent } from "./ipc";
export { PAGE_LOAD_ID, pageLoadId } from "./pageLoad";
export { fanOut, rethrowLater } from "./fanout";
