// The lowest layer between the page and the native shell: the shell's script bridge object, named
// commands, channels and shell events. Everything else of the page reaches the shell through the
// typed wrappers built on this module, never through `window.__KEST_IPC__` itself.
//
//   const hosts = await invokeCommand("host_list", {}, decodeHostList);   // HostRecord[]
//   const channel = new Channel<unknown>((message) => handle(message));
//   const stop = await listen("account-changed", (payload) => show(decodeAccountStatus(payload)));

/** What a shell event listener receives. */
export type ShellEvent<T> = { event: string; payload: T };

/** The object the shell puts on the window at document start. */
/** How a command travels. `keepalive`: the request outlives the page (sent while it unloads). */
export type InvokeOptions = { keepalive?: boolean };

export interface ShellBridge {
  invoke(cmd: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
  channel(onmessage: (message: unknown) => void): number;
  closeChannel(id: number): void;
  listen(event: string, fn: (event: ShellEvent<unknown>) => void): number;
  unlisten(event: string, id: number): void;
}

declare global {
  interface Window {
    __KEST_IPC__?: ShellBridge;
  }
}

function bridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__KEST_IPC__;
}

/** True when the page runs inside the native shell (false in an ordinary browser). Fixed per load. */
export const inShell: boolean = bridge() !== undefined;

function outsideShell(what: string): Error {
  return new Error(`${what} needs the Kestrane app; this page runs in an ordinary browser`);
}

/** Arguments of a command: a JSON object of camelCase keys, or raw bytes for the one body command. */
export type CommandArgs = Record<string, unknown> | ArrayBuffer | Uint8Array;

/** Reads a command's answer into what the page uses, or throws a sentence when it cannot. */
export type ReplyDecoder<T> = (value: unknown) => T;

/**
 * Calls the native command `name`. Resolves with the command's JSON result read by `decode`, or
 * as it came (`unknown`) without one; rejects with exactly what the native side gave as its
 * error (a sentence or an error object), with the decoder's sentence when the answer does not
 * read, or with a script error outside the shell. The answer's type comes from the decoder only.
 */
export function invokeCommand(name: string, args?: CommandArgs, options?: InvokeOptions): Promise<unknown>;
export function invokeCommand<T>(name: string, args: CommandArgs, decode: ReplyDecoder<T>, options?: InvokeOptions): Promise<T>;
export function invokeCommand<T>(
  name: string,
  args: CommandArgs = {},
  decodeOrOptions?: ReplyDecoder<T> | InvokeOptions,
  maybeOptions?: InvokeOptions,
): Promise<unknown> {
  const decode = typeof decodeOrOptions === "function" ? decodeOrOptions : undefined;
  const options = typeof decodeOrOptions === "function" ? maybeOptions : decodeOrOptions;
  const shell = bridge();
  if (shell === undefined) return Promise.reject(outsideShell(`"${name}"`));
  let answer: Promise<unknown>;
  try {
    answer = options === undefined ? shell.invoke(name, args) : shell.invoke(name, args, options);
  } catch (error) {
    return Promise.reject(error);
  }
  return decode === undefined ? answer : answer.then(decode);
}

/**
 * A stream from the native side to the page. Passed as a command argument, it is written as the
 * reference the shell understands. Messages are JSON values, or ArrayBuffers for bytes, in the
 * order the native side sent them.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    const shell = bridge();
    if (shell === undefined) throw outsideShell("a channel");
    this.onmessage = onmessage;
    this.id = shell.channel((message) => this.onmessage(message as T));
  }

  /** Stops delivery; later messages are dropped by the shell. */
  close(): void {
    bridge()?.closeChannel(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

/**
 * Listens to the shell event `event`; resolves with the function that stops listening once the
 * listening has started, and rejects when it cannot start.
 */
export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const shell = bridge();
  if (shell === undefined) return Promise.reject(outsideShell(`listening to "${event}"`));
  try {
    const id = shell.listen(event, (e) => handler(e.payload));
    return Promise.resolve(() => shell.unlisten(event, id));
  } catch (error) {
    return Promise.reject(error);
  }
}
