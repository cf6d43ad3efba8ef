// The life of one terminal pane without its widgets: opening the session at the emulator's size,
// holding input and size changes back while a screen is replayed, routing the channel's messages,
// typing queued text into a plain machine terminal, and ending or closing the shell. The pane
// component gives it an emulator and draws the state it reports.

import { errorText, openTerminalSession, type TerminalControl, type TerminalMessage, type TerminalSession } from "../../platform/bridge";
import { pendingTerminalInput, takeTerminalInput } from "../../model/nav/terminalInput";
import { translateTyped } from "./keys";

export type PaneState =
  | { kind: "connecting" }
  | { kind: "open" }
  | { kind: "ended"; reconnect: boolean; message: string }
  | { kind: "failed"; message: string };

/** What the pane needs of the emulator widget. */
export type Emulator = {
  readonly cols: number;
  readonly rows: number;
  /** `done` runs once everything written so far has been drawn. */
  write(data: Uint8Array | string, done?: () => void): void;
  resize(cols: number, rows: number): void;
  /** Fits the emulator to its container. */
  fit(): void;
  focus(): void;
};

export type PaneListener = {
  state(state: PaneState): void;
  ending(ending: boolean): void;
  ctrlArmed(armed: boolean): void;
  /** The shell exited with code 0: the pane goes away. */
  close(): void;
};

export type PaneOptions = {
  hostId: string;
  chat: string | null;
  cwd: string | null;
  emulator: Emulator;
  listener: PaneListener;
  open?: typeof openTerminalSession;
};

function finishOf(message: TerminalMessage): { reconnect: boolean; message: string; code: number | null } | null {
  if (message.type === "exit") {
    const code = typeof message.code === "number" ? message.code : -1;
    return { reconnect: false, message: `Shell exited with status ${code}`, code };
  }
  if (message.type === "closed") {
    return { reconnect: true, message: typeof message.message === "string" ? message.message : "The connection closed.", code: null };
  }
  return null;
}

const isDimension = (n: unknown): n is number => typeof n === "number" && Number.isInteger(n) && n >= 1 && n <= 65535;

export class PaneSession {
  private readonly o: PaneOptions;
  private session: TerminalSession | null = null;
  private disposed = false;
  private over = false;
  private restoring = true;
  private armed = false;
  private sent: { cols: number; rows: number } | null = null;
  private unsubscribe: (() => void) | null = null;
  /** Queued text was typed into this pane. */
  ranCommand = false;

  constructor(options: PaneOptions) {
    this.o = options;
  }

  get isRestoring(): boolean {
    return this.restoring;
  }

  get ctrlArmed(): boolean {
    return this.armed;
  }

  setCtrlArmed(armed: boolean): void {
    if (this.armed === armed) return;
    this.armed = armed;
    this.o.listener.ctrlArmed(armed);
  }

  /** Data from the emulator; `fromBar` when the key bar made it (already translated). */
  typed(data: string, fromBar: boolean): void {
    if (this.restoring) return;
    let out = data;
    if (this.armed && !fromBar) {
      const translated = translateTyped(data, true);
      out = translated.data;
      this.setCtrlArmed(translated.ctrlArmed);
    }
    this.session?.write(out);
  }

  /** The emulator's size changed. */
  resized(cols: number, rows: number): void {
    if (this.restoring) return;
    this.sendSize(cols, rows);
  }

  private sendSize(cols: number, rows: number): void {
    if (this.session === null) return;
    if (this.sent !== null && this.sent.cols === cols && this.sent.rows === rows) return;
    this.sent = { cols, rows };
    this.session.resize(cols, rows);
  }

  private control(control: TerminalControl): void {
    if (this.disposed) return;
    if (control.type === "restore") {
      // A size the emulator cannot take is no size: the replay draws at the current one.
      if (!isDimension(control.cols) || !isDimension(control.rows)) return;
      // The replay draws at the size it was recorded in.
      this.restoring = true;
      this.o.emulator.resize(control.cols, control.rows);
      return;
    }
    this.o.emulator.write("", () => {
      if (this.disposed) return;
      this.o.emulator.fit();
      this.restoring = false;
      this.sendSize(this.o.emulator.cols, this.o.emulator.rows);
    });
  }

  private message(message: TerminalMessage): void {
    const finish = finishOf(message);
    if (finish === null || this.disposed) return;
    this.over = true;
    const session = this.session;
    this.session = null;
    session?.close();
    this.stopQueue();
    this.o.listener.ending(false);
    if (finish.code === 0) this.o.listener.close();
    else this.o.listener.state({ kind: "ended", reconnect: finish.reconnect, message: finish.message });
  }

  /** Opens the session at the emulator's fitted size. */
  async open(): Promise<void> {
    const { emulator, listener } = this.o;
    listener.state({ kind: "connecting" });
    try {
      const open = this.o.open ?? openTerminalSession;
      const session = await open(
        this.o.hostId,
        this.o.chat,
        emulator.cols,
        emulator.rows,
        (bytes) => {
          if (!this.disposed) emulator.write(bytes);
        },
        (message) => this.message(message),
        (control) => this.control(control),
        this.o.cwd,
      );
      if (this.disposed || this.over) {
        session.close();
        return;
      }
      this.session = session;
      if (!this.restoring) this.sendSize(emulator.cols, emulator.rows);
      listener.state({ kind: "open" });
      emulator.focus();
      if (this.o.chat === null && (this.o.cwd === null || this.o.cwd === "")) this.watchQueue();
    } catch (error) {
      if (this.disposed) return;
      listener.state({ kind: "failed", message: typeof error === "string" ? error : errorText(error) });
    }
  }

  // Text queued for this machine is typed, not run: the person sees the command and presses
  // Enter, as the screen that queued it told them to.
  private watchQueue(): void {
    const typeQueued = () => {
      const text = takeTerminalInput(this.o.hostId);
      if (text === undefined || text === "" || this.session === null) return;
      this.ranCommand = true;
      this.session.write(text);
    };
    typeQueued();
    this.unsubscribe = pendingTerminalInput.subscribe((state) => {
      if (state.pending[this.o.hostId] !== undefined) typeQueued();
    });
  }

  private stopQueue(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  /** Asks the machine to end the shell; its exit arrives on the channel. */
  async end(): Promise<void> {
    const session = this.session;
    if (session === null) return;
    await session.end();
  }

  get canEnd(): boolean {
    return this.session !== null;
  }

  dispose(): void {
    this.disposed = true;
    this.stopQueue();
    this.session?.close();
    this.session = null;
  }
}
