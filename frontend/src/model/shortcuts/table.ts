// The one table of keyboard shortcuts: it drives both the key bindings and the Keyboard shortcuts
// dialog, so the two never disagree. Labels are written with macOS glyphs and converted for other
// systems; `$mod` is Meta on macOS and Control elsewhere.

import { isMac, isPhoneOrTablet } from "../../platform/bridge/platform";

export type ActionKey =
  | "previousConversation"
  | "nextConversation"
  | "back"
  | "forward"
  | "focusComposer"
  | "findInConversation"
  | "search"
  | "newChat"
  | "newChatInLastProject"
  | "archiveConversation"
  | "toggleSidebar"
  | "reload"
  | "machineTerminal"
  | "options"
  | "keyboardShortcuts";

export type Shortcut = { combination?: string; label: string; description: string; action?: ActionKey };

export const SHORTCUTS: readonly Shortcut[] = [
  { combination: "$mod+Alt+ArrowUp", label: "⌘⌥↑", description: "Previous conversation", action: "previousConversation" },
  { combination: "$mod+Alt+ArrowDown", label: "⌘⌥↓", description: "Next conversation", action: "nextConversation" },
  { combination: "$mod+[", label: "⌘[", description: "Back", action: "back" },
  { combination: "$mod+]", label: "⌘]", description: "Forward", action: "forward" },
  { combination: "$mod+l", label: "⌘L", description: "Focus message composer", action: "focusComposer" },
  { combination: "$mod+f", label: "⌘F", description: "Find in conversation", action: "findInConversation" },
  { label: "⌘1–9 / ⌘0", description: "Jump to one of the first ten chats (hold modifier to reveal)" },
  { combination: "$mod+k", label: "⌘K", description: "Search chats", action: "search" },
  { combination: "$mod+n", label: "⌘N", description: "New chat", action: "newChat" },
  { combination: "$mod+Shift+n", label: "⌘⇧N", description: "New chat in last project", action: "newChatInLastProject" },
  { label: "⌘< / ⌘>", description: "Previous / next agent on New chat" },
  { combination: "$mod+e", label: "⌘E", description: "Archive open chat", action: "archiveConversation" },
  { combination: "$mod+b", label: "⌘B", description: "Toggle sidebar", action: "toggleSidebar" },
  { combination: "$mod+r", label: "⌘R", description: "Reload app", action: "reload" },
  { combination: "$mod+Shift+t", label: "⌘⇧T", description: "Machine terminal", action: "machineTerminal" },
  { label: "⌃`", description: "Show or hide the chat's terminal" },
  { label: "⌘⇧Enter", description: "Maximize or restore the chat's terminal" },
  { combination: "$mod+,", label: "⌘,", description: "Options", action: "options" },
  { combination: "$mod+/", label: "⌘/", description: "Keyboard shortcuts", action: "keyboardShortcuts" },
  { label: "⌘U / ⌘O / ⌘I / ⌘A / ⌘D / ⌘S / ⌘T / ⌘Y", description: "Options tab (hold modifier to reveal)" },
  { label: "⌃Tab / ⌃⇧Tab", description: "Next / previous Options tab" },
  { label: "Enter", description: "Send message" },
  { label: "⇧Enter / ⌘Enter", description: "Newline" },
  { label: "Esc", description: "Close a popover" },
];

/** The label for this system: macOS glyphs on macOS, "Ctrl+", "Shift+", "Alt+" elsewhere. */
export function shortcutLabel(label: string, mac: boolean = isMac): string {
  if (mac) return label;
  return label.replace(/⌘/g, "Ctrl+").replace(/⇧/g, "Shift+").replace(/⌥/g, "Alt+").replace(/⌃/g, "Ctrl+");
}

/** The hint of a tooltip or menu item; none on phones and tablets. */
export function shortcutHint(action: ActionKey, { mac = isMac, phoneOrTablet = isPhoneOrTablet } = {}): string {
  if (phoneOrTablet) return "";
  const row = SHORTCUTS.find((s) => s.action === action);
  return row === undefined ? "" : shortcutLabel(row.label, mac);
}

/** The dialog's lines; with Enter not sending, the two composer lines swap their keys. */
export function dialogRows(sendOnEnter: boolean): Shortcut[] {
  if (sendOnEnter) return [...SHORTCUTS];
  return SHORTCUTS.map((row) => {
    if (row.description === "Send message") return { ...row, label: "⌘Enter" };
    if (row.description === "Newline") return { ...row, label: "Enter / ⇧Enter" };
    return row;
  });
}

/** A converted label as alternatives of key caps: "Ctrl+1–9 / Ctrl+0" → [["Ctrl", "1–9"], ["Ctrl", "0"]]. */
export function keyCaps(label: string): string[][] {
  return label.split(" / ").map((alternative) => {
    const caps: string[] = [];
    let run = "";
    const endRun = () => {
      if (run !== "") caps.push(run);
      run = "";
    };
    for (const ch of alternative) {
      if ("⌘⇧⌥⌃".includes(ch)) {
        endRun();
        caps.push(ch);
      } else if (ch === "+" || ch === " ") {
        endRun();
      } else {
        run += ch;
      }
    }
    endRun();
    return caps;
  });
}
