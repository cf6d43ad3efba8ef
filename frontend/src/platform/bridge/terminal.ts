// A terminal on a machine, as the page holds it: an output channel routed to three callbacks, and
// input that is sent with at most one write in flight, so that keystrokes typed while a write is
// on its way go out together in the next one.

import { isObject } from "../../shared/fields";
import { terminalClose, terminalEnd, terminalOpen, terminalResize, terminalWrite } from "./commands";
import { Channel } from "./ipc";
import { PAGE_LOAD_ID } from "./pageLoad";

/** The control messages that frame a replay and the start of live output. */
export type TerminalControl = { type: "restore"; cols: number; rows: number } | { type: "ready" };

/** Other JSON messages of the channel, such as {type: "exit", code} and {type: "closed", message}. */
export type TerminalMessage = { type?: unknown; [field: string]: unknown };

export type TerminalSession = {
  shell: string;
  write(text: string): void;
  resize(cols: number, rows: number): void;
  close(): void;
  end(): Promise<void>;
};

function isControl(message: unknown): message is TerminalControl {
  if (typeof message !== "object" || message === null) return false;
  const type = (message as { type?: unknown }).type;
  return type === "restore" || type === "ready";
}

export async function openTerminalSession(
  hostId: string,
  chat: string | null,
  cols: number,
  rows: number,
  onBytes: (bytes: Uint8Array) => void,
  onMessage: (message: TerminalMessage) => void,
  onControl: (control: TerminalControl) => void,
  cwd: string | null = null,
): Promise<TerminalSession> {
  let open = true;
  const channel = new Channel<unknown>((message) => {
    if (!open) return;
    if (message instanceof ArrayBuffer) onBytes(new Uint8Array(message));
    else if (isControl(message)) onControl(message);
    else if (isObject(message)) onMessage(message);
  });

  let opened;
  try {
    opened = await terminalOpen({ hostId, cols, rows, onOutput: channel, page: PAGE_LOAD_ID, chat, cwd });
  } catch (error) {
    channel.close();
    throw error;
  }
  const { id, shell } = opened;

  let pending = "";
  let writing = false;
  const runWriter = async () => {
    writing = true;
    try {
      while (pending !== "" && open) {
        const data = pending;
        pending = "";
        try {
          await terminalWrite(id, data);
        } catch {
          // Dropped: the screen shows what reached the shell, and the person types again.
        }
      }
    } finally {
      writing = false;
    }
  };

  return {
    shell,
    write(text) {
      if (!open) return;
      pending += text;
      if (!writing) void runWriter();
    },
    resize(nextCols, nextRows) {
      if (!open) return;
      terminalResize(id, nextCols, nextRows).catch(() => {});
    },
    close() {
      open = false;
      pending = "";
      channel.close();
      terminalClose(id).catch(() => {});
    },
    async end() {
      if (!open) throw new Error("Terminal is disconnected");
      pending = "";
      await terminalEnd(id);
    },
  };
}
