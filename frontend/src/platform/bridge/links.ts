// Opening web addresses: the system browser on a computer, the in-app browser on phones. Only
// http(s) addresses are ever opened; anything else is ignored without a message.

import { openUrlCommand, insetsOpenBrowser } from "./commands";
import { inShell } from "./ipc";
import { isAndroid, isPhoneOrTablet } from "./platform";

function isWebAddress(url: string): boolean {
  return url.startsWith("http://") || url.startsWith("https://");
}

function newWindow(url: string): void {
  window.open(url, "_blank", "noopener,noreferrer");
}

/** Opens an http(s) address in the system's default browser (a new window outside the shell). */
export async function openExternal(url: string): Promise<void> {
  if (!isWebAddress(url)) return;
  if (!inShell) {
    newWindow(url);
    return;
  }
  await openUrlCommand(url);
}

/** Like `openExternal`, but on a phone or tablet inside the shell in the in-app browser. */
export async function openLink(url: string): Promise<void> {
  if (!inShell || !isPhoneOrTablet || !isWebAddress(url)) return openExternal(url);
  try {
    await openUrlCommand(url, "inAppBrowser");
  } catch {
    await openExternal(url);
  }
}

/** Opens an http(s) address in the in-app browser where there is one. */
export async function openInAppBrowser(url: string): Promise<void> {
  if (!isWebAddress(url)) return;
  if (!inShell) {
    newWindow(url);
    return;
  }
  if (isAndroid) await insetsOpenBrowser(url);
  else await openUrlCommand(url, "inAppBrowser");
}
