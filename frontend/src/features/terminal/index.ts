// The chat terminal and the terminal pane.

export {
  ChatTerminal,
  ChatTerminalStatusToggle,
  useChatTerminalKeys,
  useChatTerminalToggle,
} from "./ChatTerminal";
export { type EndSlot, TerminalPane } from "./TerminalPane";
