import { describe, expect, it } from "vitest";
import { shell } from "../../test/shellDouble";
import { PAGE_LOAD_ID } from "./pageLoad";
import { openTerminalSession, type TerminalControl, type TerminalMessage } from "./terminal";

type Deferred = { resolve: () => void; reject: (error: unknown) => void };

/** A shell whose terminal_write calls wait until the test lets each one finish. */
function terminalShell() {
  const double = shell();
  const writes: Deferred[] = [];
  double.handle("terminal_open", () => ({ id: 7, shell: "/bin/bash" }));
  double.handle(
    "terminal_write",
    () => new Promise<null>((resolve, reject) => writes.push({ resolve: () => resolve(null), reject })),
  );
  double.handle("terminal_close", () => null);
  double.handle("terminal_resize", () => null);
  double.handle("terminal_end", () => null);
  return { double, writes };
}

async function open() {
  const bytes: Uint8Array[] = [];
  const messages: TerminalMessage[] = [];
  const controls: TerminalControl[] = [];
  const session = await openTerminalSession(
    "local",
    "s1",
    80,
    24,
    (b) => bytes.push(b),
    (m) => messages.push(m),
    (c) => controls.push(c),
  );
  return { session, bytes, messages, controls };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("openTerminalSession", () => {
  it("opens with the page id and the channel, and routes what the channel carries", async () => {
    const { double } = terminalShell();
    const { session, bytes, messages, controls } = await open();
    expect(session.shell).toBe("/bin/bash");
    const [args] = double.callsOf("terminal_open");
    expect(args).toEqual({
      hostId: "local",
      cols: 80,
      rows: 24,
      onOutput: expect.stringMatching(/^__CHANNEL__:\d+$/),
      page: PAGE_LOAD_ID,
      chat: "s1",
      cwd: null,
    });
    const channel = double.channelOf("terminal_open", "onOutput");
    double.push(channel, { type: "restore", cols: 100, rows: 30 });
    double.push(channel, new Uint8Array([104, 105]).buffer);
    double.push(channel, { type: "ready" });
    double.push(channel, { type: "exit", code: 0 });
    expect(controls).toEqual([{ type: "restore", cols: 100, rows: 30 }, { type: "ready" }]);
    expect(bytes.map((b) => [...b])).toEqual([[104, 105]]);
    expect(messages).toEqual([{ type: "exit", code: 0 }]);

    session.close();
    double.push(channel, { type: "closed", message: "early eof" });
    expect(messages).toHaveLength(1);
  });

  it("keeps one write in flight and sends what was typed meanwhile together, in order", async () => {
    const { double, writes } = terminalShell();
    const { session } = await open();
    session.write("l");
    session.write("s");
    session.write(" -la\r");
    expect(double.callsOf("terminal_write")).toEqual([{ id: 7, data: "l" }]);
    writes[0]?.resolve();
    await settle();
    expect(double.callsOf("terminal_write")).toEqual([
      { id: 7, data: "l" },
      { id: 7, data: "s -la\r" },
    ]);
    writes[1]?.resolve();
    await settle();
    expect(double.callsOf("terminal_write")).toHaveLength(2);
  });

  it("goes on writing after a failed write", async () => {
    const { double, writes } = terminalShell();
    const { session } = await open();
    session.write("a");
    session.write("b");
    writes[0]?.reject("write failed");
    await settle();
    expect(double.callsOf("terminal_write").map((a) => a.data)).toEqual(["a", "b"]);
  });

  it("drops unsent text on close, sends close each time, and refuses to end afterwards", async () => {
    const { double, writes } = terminalShell();
    const { session } = await open();
    session.write("a");
    session.write("unsent");
    session.close();
    writes[0]?.resolve();
    await settle();
    expect(double.callsOf("terminal_write").map((a) => a.data)).toEqual(["a"]);
    session.resize(100, 40);
    expect(double.callsOf("terminal_resize")).toEqual([]);
    session.close();
    expect(double.callsOf("terminal_close")).toEqual([{ id: 7 }, { id: 7 }]);
    await expect(session.end()).rejects.toThrow("Terminal is disconnected");
    expect(double.callsOf("terminal_end")).toEqual([]);
  });

  it("passes the failure of end and of open to the caller", async () => {
    const { double } = terminalShell();
    const { session } = await open();
    double.handle("terminal_end", () => {
      throw "pty.end: no such terminal";
    });
    await expect(session.end()).rejects.toBe("pty.end: no such terminal");

    double.handle("terminal_open", () => {
      throw "This machine is not connected.";
    });
    const before = double.openChannels().length;
    await expect(open()).rejects.toBe("This machine is not connected.");
    expect(double.openChannels()).toHaveLength(before);
  });
});
