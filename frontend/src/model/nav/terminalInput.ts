// Text waiting to be typed into a machine's terminal: stored, the terminal view opened, and taken
// once by the terminal screen.

import { createStore } from "../../shared/store";

type PendingTerminalInput = { pending: Record<string, string>; requested: { hostId: string; nonce: number } | null };

export const pendingTerminalInput = createStore<PendingTerminalInput>()(() => ({ pending: {}, requested: null }));

/** Stores `text` for the machine and asks the root to open its terminal (the empty text only opens it). */
export function queueTerminalInput(hostId: string, text: string): void {
  pendingTerminalInput.setState((s) => ({
    pending: { ...s.pending, [hostId]: text },
    requested: { hostId, nonce: (s.requested?.nonce ?? 0) + 1 },
  }));
}

/** The text waiting for the machine, removed; undefined when there is none. */
export function takeTerminalInput(hostId: string): string | undefined {
  const text = pendingTerminalInput.getState().pending[hostId];
  if (text === undefined) return undefined;
  pendingTerminalInput.setState((s) => {
    const pending = { ...s.pending };
    delete pending[hostId];
    return { pending };
  });
  return text;
}
