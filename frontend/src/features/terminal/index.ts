// The chat terminal and the terminal pane.

export {
  ChatTerminal,
  ChatTerminalStatusToggle,
  useChatTerminalKeys,
  useChatTerminalToggle,
} from "./ChatTerminal";
export { TerminalPane } from "./LazyTerminalPane";
export type { EndSlot } from "./TerminalPane";
