// Copying text to the clipboard, where the web view allows it.
//
//   if (await copyText(command)) toast("Copied");

/** Writes the text; false when the clipboard refused or is missing. */
export async function copyText(text: string): Promise<boolean> {
  try {
    if (typeof navigator === "undefined" || navigator.clipboard === undefined) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

/**
 * Copies a text that is still being made. Where the platform takes a clipboard item whose content
 * comes later, the write starts now (inside the user's gesture); elsewhere the text is awaited first.
 */
export async function copyTextLater(text: Promise<string>): Promise<boolean> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (clipboard !== undefined && typeof ClipboardItem !== "undefined" && typeof clipboard.write === "function") {
    try {
      const blob = text.then((value) => new Blob([value], { type: "text/plain" }));
      await clipboard.write([new ClipboardItem({ "text/plain": blob })]);
      return true;
    } catch {
      // Some engines refuse a promised item: the plain write below.
    }
  }
  try {
    return await copyText(await text);
  } catch {
    return false;
  }
}
