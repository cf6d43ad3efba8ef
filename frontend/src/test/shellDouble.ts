// A stand-in for the native shell's script bridge in unit tests: the only thing the page's tests
// replace. It answers commands from handlers the test sets, records every call with its arguments
// as the shell would receive them (JSON, so channels appear as their references), pushes messages
// into channels and emits shell events.

import type { InvokeOptions, ShellBridge, ShellEvent } from "../platform/bridge/ipc";

export type Handler = (args: Record<string, unknown>) => unknown;
/** `options` only when the page gave some. */
export type Call = { cmd: string; args: Record<string, unknown>; options?: InvokeOptions };

export type ShellDouble = ShellBridge & {
  /** Answers `cmd` with the handler's value; a thrown value becomes the rejection, as from the shell. */
  handle(cmd: string, handler: Handler): void;
  readonly calls: Call[];
  callsOf(cmd: string): Array<Record<string, unknown>>;
  /** The channel id passed to the last call of `cmd` under `key`. */
  channelOf(cmd: string, key: string): number;
  push(channel: number, message: unknown): void;
  openChannels(): number[];
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  /** Makes `listen` of this event throw until cleared. */
  failListen(event: string, fail: boolean): void;
  reset(): void;
};

export function createShellDouble(): ShellDouble {
  const handlers = new Map<string, Handler>();
  const calls: Call[] = [];
  const channels = new Map<number, (message: unknown) => void>();
  const listeners = new Map<string, Map<number, (event: ShellEvent<unknown>) => void>>();
  const failing = new Set<string>();
  let nextChannel = 1;
  let nextListener = 1;

  const double: ShellDouble = {
    async invoke(cmd, args = {}, options?: InvokeOptions) {
      const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      const sent = raw ? { body: args } : (JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>);
      calls.push(options === undefined ? { cmd, args: sent } : { cmd, args: sent, options: { ...options } });
      const handler = handlers.get(cmd);
      if (handler === undefined) throw `Command ${cmd} not found`;
      return await handler(sent);
    },
    channel(onmessage) {
      const id = nextChannel++;
      channels.set(id, onmessage);
      return id;
    },
    closeChannel(id) {
      channels.delete(id);
    },
    listen(event, fn) {
      if (failing.has(event)) throw new Error(`cannot listen to ${event}`);
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)?.set(id, fn);
      return id;
    },
    unlisten(event, id) {
      listeners.get(event)?.delete(id);
    },
    handle(cmd, handler) {
      handlers.set(cmd, handler);
    },
    calls,
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    channelOf(cmd, key) {
      const last = double.callsOf(cmd).at(-1);
      const reference = last?.[key];
      const match = typeof reference === "string" ? /^__CHANNEL__:(\d+)$/.exec(reference) : null;
      if (match === null) throw new Error(`no channel under ${key} in a call of ${cmd}`);
      return Number(match[1]);
    },
    push(channel, message) {
      channels.get(channel)?.(message);
    },
    openChannels() {
      return [...channels.keys()];
    },
    emit(event, payload) {
      // Like the shell: each listener is isolated from the others.
      for (const fn of [...(listeners.get(event)?.values() ?? [])]) {
        try {
          fn({ event, payload });
        } catch {
          // The shell logs these; the page's own fan-out is what the tests look at.
        }
      }
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    failListen(event, fail) {
      if (fail) failing.add(event);
      else failing.delete(event);
    },
    reset() {
      handlers.clear();
      calls.length = 0;
      failing.clear();
    },
  };
  return double;
}

/** The double every unit test runs against (installed by the test setup before any module loads). */
export function shell(): ShellDouble {
  const installed = window.__KEST_IPC__ as ShellDouble | undefined;
  if (installed === undefined || typeof installed.handle !== "function") throw new Error("no shell double installed");
  return installed;
}
