// Opening a chat's folder in an editor on this computer.

export { useChatEditorControl } from "./ChatEditorControl";
