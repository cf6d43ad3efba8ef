// Find in the open chat (Ctrl+F).

export { FindBar } from "./FindBar";
export { clearFindHighlight, showFindHighlight } from "./highlight";
export { useFind } from "./useFind";
