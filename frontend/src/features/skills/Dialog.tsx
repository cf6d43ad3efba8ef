// The text field of the tab's two dialogs.

export const FIELD =
  "w-full rounded-[6px] border border-cx-border bg-cx-canvas px-2 py-1 text-[12.5px] text-cx-text placeholder:text-cx-text-3 disabled:opacity-60";
