import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { TerminalControl, TerminalMessage, TerminalSession } from "../../platform/bridge";
import { pendingTerminalInput, queueTerminalInput } from "../../model/nav/terminalInput";
import { PaneSession, type Emulator, type PaneState } from "./paneSession";

function fakeEmulator(fitted = { cols: 120, rows: 40 }) {
  const drawn: string[] = [];
  const emulator = {
    cols: 80,
    rows: 24,
    write(data: Uint8Array | string, done?: () => void) {
      drawn.push(typeof data === "string" ? data : new TextDecoder().decode(data));
      done?.();
    },
    resize(cols: number, rows: number) {
      emulator.cols = cols;
      emulator.rows = rows;
    },
    fit() {
      emulator.cols = fitted.cols;
      emulator.rows = fitted.rows;
    },
    focus() {},
  } satisfies Emulator & { cols: number; rows: number };
  return { emulator, drawn };
}

function fakeShell() {
  const writes: string[] = [];
  const resizes: [number, number][] = [];
  let closed = 0;
  let channel: { bytes(b: string): void; message(m: TerminalMessage): void; control(c: TerminalControl): void } | null = null;
  const opened: { hostId: string; chat: string | null; cols: number; rows: number; cwd: string | null }[] = [];
  const open = async (
    hostId: string,
    chat: string | null,
    cols: number,
    rows: number,
    onBytes: (b: Uint8Array) => void,
    onMessage: (m: TerminalMessage) => void,
    onControl: (c: TerminalControl) => void,
    cwd: string | null = null,
  ): Promise<TerminalSession> => {
    opened.push({ hostId, chat, cols, rows, cwd });
    channel = { bytes: (b) => onBytes(new TextEncoder().encode(b)), message: onMessage, control: onControl };
    return {
      shell: "/bin/sh",
      write: (t) => writes.push(t),
      resize: (c, r) => resizes.push([c, r]),
      close: () => {
        closed += 1;
      },
      end: async () => {},
    };
  };
  return { open, writes, resizes, opened, channel: () => channel!, closed: () => closed };
}

function pane(chat: string | null = null, cwd: string | null = null) {
  const { emulator, drawn } = fakeEmulator();
  const shell = fakeShell();
  const states: PaneState[] = [];
  let closes = 0;
  const session = new PaneSession({
    hostId: "box",
    chat,
    cwd,
    emulator,
    open: shell.open,
    listener: {
      state: (s) => states.push(s),
      ending: () => {},
      ctrlArmed: () => {},
      close: () => {
        closes += 1;
      },
    },
  });
  made.push(session);
  return { session, shell, states, drawn, emulator, closes: () => closes };
}

const made: PaneSession[] = [];
afterEach(() => {
  for (const session of made.splice(0)) session.dispose();
});

beforeEach(() => pendingTerminalInput.setState({ pending: {}, requested: null }));

describe("PaneSession", () => {
  it("holds input and sizes back during a replay, then sends exactly one fitted size", async () => {
    const p = pane("chat-1");
    await p.session.open();
    expect(p.shell.opened).toEqual([{ hostId: "box", chat: "chat-1", cols: 80, rows: 24, cwd: null }]);
    const ch = p.shell.channel();
    ch.control({ type: "restore", cols: 100, rows: 30 });
    expect([p.emulator.cols, p.emulator.rows]).toEqual([100, 30]);
    ch.bytes("old screen");
    p.session.typed("x", false);
    p.session.resized(90, 20);
    expect(p.shell.writes).toEqual([]);
    expect(p.shell.resizes).toEqual([]);
    ch.control({ type: "ready" });
    expect(p.shell.resizes).toEqual([[120, 40]]);
    p.session.resized(120, 40);
    expect(p.shell.resizes).toEqual([[120, 40]]);
    p.session.typed("y", false);
    expect(p.shell.writes).toEqual(["y"]);
    expect(p.drawn).toContain("old screen");
  });

  it.each([
    { name: "columns that are not a number", restore: { type: "restore", cols: "100", rows: 30 } },
    { name: "no rows", restore: { type: "restore", cols: 100 } },
    { name: "zero columns", restore: { type: "restore", cols: 0, rows: 30 } },
    { name: "a fraction", restore: { type: "restore", cols: 100.5, rows: 30 } },
  ])("a restore with $name is ignored", async ({ restore }) => {
    const p = pane("chat-1");
    await p.session.open();
    p.shell.channel().control(restore as unknown as TerminalControl);
    expect([p.emulator.cols, p.emulator.rows]).toEqual([80, 24]);
    p.shell.channel().control({ type: "ready" });
    expect(p.shell.resizes).toEqual([[120, 40]]);
  });

  it.each([
    { name: "exit 0 closes the pane", message: { type: "exit", code: 0 }, state: null, closes: 1 },
    { name: "another exit code", message: { type: "exit", code: 3 }, state: { kind: "ended", reconnect: false, message: "Shell exited with status 3" }, closes: 0 },
    { name: "a lost connection", message: { type: "closed", message: "connection to the machine was lost (early eof)" }, state: { kind: "ended", reconnect: true, message: "connection to the machine was lost (early eof)" }, closes: 0 },
  ])("$name", async ({ message, state, closes }) => {
    const p = pane();
    await p.session.open();
    p.shell.channel().message(message);
    expect(p.closes()).toBe(closes);
    expect(p.states.at(-1)).toEqual(state ?? { kind: "open" });
    expect(p.shell.closed()).toBe(1);
    expect(p.session.canEnd).toBe(false);
  });

  it("shows a refused open as failed with its text", async () => {
    const p = pane();
    const failing = new PaneSession({
      hostId: "box",
      chat: null,
      cwd: null,
      emulator: p.emulator,
      open: async () => {
        throw "This machine is not connected.";
      },
      listener: { state: (s) => p.states.push(s), ending: () => {}, ctrlArmed: () => {}, close: () => {} },
    });
    await failing.open();
    expect(p.states).toEqual([{ kind: "connecting" }, { kind: "failed", message: "This machine is not connected." }]);
  });

  it.each([
    { name: "a plain machine terminal types queued text without running it", chat: null, cwd: null, typed: ["gh auth login --web"] },
    { name: "a chat's terminal leaves it queued", chat: "chat-1", cwd: null, typed: [] },
    { name: "a project terminal leaves it queued", chat: null, cwd: "/src/app", typed: [] },
  ])("$name", async ({ chat, cwd, typed }) => {
    queueTerminalInput("box", "gh auth login --web");
    const p = pane(chat, cwd);
    await p.session.open();
    expect(p.shell.writes).toEqual(typed);
    expect(p.session.ranCommand).toBe(typed.length > 0);
  });

  it("types text queued later once, and only for its own machine", async () => {
    const p = pane();
    await p.session.open();
    queueTerminalInput("other", "not mine");
    queueTerminalInput("box", "gh auth login --web");
    queueTerminalInput("box", "");
    expect(p.shell.writes).toEqual(["gh auth login --web"]);
    expect(pendingTerminalInput.getState().pending).toEqual({ other: "not mine" });
  });

  it("translates typed keys while Control is armed, but not the key bar's", async () => {
    const p = pane();
    await p.session.open();
    p.shell.channel().control({ type: "ready" });
    p.session.setCtrlArmed(true);
    p.session.typed("c", false);
    expect(p.session.ctrlArmed).toBe(false);
    p.session.setCtrlArmed(true);
    p.session.typed("\x1f", true);
    p.session.typed("\x1b[3~", false);
    expect(p.session.ctrlArmed).toBe(true);
    expect(p.shell.writes).toEqual(["\x03", "\x1f", "\x1b[3~"]);
  });

  it("closes a session that finished opening after the pane went away", async () => {
    const p = pane();
    const opening = p.session.open();
    p.session.dispose();
    await opening;
    expect(p.shell.closed()).toBe(1);
    expect(p.states).toEqual([{ kind: "connecting" }]);
  });
});
