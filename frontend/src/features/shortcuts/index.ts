// The keyboard shortcuts dialog.

export { ShortcutsDialog } from "./ShortcutsDialog";
