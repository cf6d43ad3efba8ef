// Which local web server the preview pane shows, one per page: opening another target replaces the
// first. The pane shows only in the chat the target names, and only inside the desktop shell.

import { inShell } from "../../platform/bridge/ipc";
import { isPhoneOrTablet, isShellWindows } from "../../platform/bridge/platform";
import { createStore } from "../../shared/store";

export type PreviewTarget = { hostId: string; sessionId: string; url: string };

type PreviewTargetState = {
  target: PreviewTarget | null;
  open(target: PreviewTarget): void;
  close(): void;
};

export function createPreviewTargetStore() {
  return createStore<PreviewTargetState>()((set) => ({
    target: null,
    open: (target) => set({ target: { hostId: target.hostId, sessionId: target.sessionId, url: target.url } }),
    close: () => set({ target: null }),
  }));
}

export const previewTarget = createPreviewTargetStore();

/** The preview web view exists only in the desktop shell, and not on Windows. */
export const previewAvailable: boolean = inShell && !isPhoneOrTablet && !isShellWindows;
