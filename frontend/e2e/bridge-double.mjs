// @ts-check
// A test double of the native shell's script bridge for browser tests of the built page. It is put
// into the page before any of the page's scripts run, answers commands from a table the test gives,
// records every call with its arguments as the shell would receive them (JSON: a channel appears as
// its "__CHANNEL__:<id>" reference), pushes messages into channels and emits shell events.
//
//   const shell = await installBridgeDouble(page, {
//     host_list: { result: [LOCAL] },
//     gw_events_register: { result: null, push: { key: "channel", messages: [[connectedItem]] } },
//   });
//   await page.goto(url);
//   await shell.emit("account-changed", { state: "signed_out" });
//   const calls = await shell.calls("gw_events_register");
//
// An answer is { result } or { error } (the rejection, exactly as given), optionally with `when`
// (argument values that must match), `times` (how many calls it answers), `delayMs`, and `push`
// (messages sent on the channel passed under `push.key` once the call has been answered). A command
// that no answer matches is refused like an unknown command of the shell. An answer with
// `delegate` (the name of a function the test exposed with page.exposeFunction) is decided by that
// function: it gets the command and its arguments and returns { result } or { error }. A message
// written as
// { "__bytes__": "<base64>" } arrives as an ArrayBuffer, as terminal output does.
//
// A test that needs a command to keep state (a stand-in gateway, say) can put functions on
// `window.__KEST_DOUBLE_HANDLERS__` from an init script of its own: `handlers[cmd](args, double)`
// answers the call (a returned promise may reject); returning undefined leaves it to the table.

/**
 * @typedef {{ key: string, messages: unknown[], delayMs?: number }} Push
 * @typedef {{ result?: unknown, error?: unknown, when?: Record<string, unknown>, times?: number, delayMs?: number, push?: Push, delegate?: string }} Answer
 * @typedef {Record<string, Answer | Answer[]>} AnswerTable
 * @typedef {{ cmd: string, args: any }} Call
 */

/**
 * Runs inside the page (through page.addInitScript); keep it free of outside references.
 * @param {AnswerTable} table
 */
export function installInPage(table) {
  const w = /** @type {any} */ (window);
  if (w.__KEST_IPC__) return;
  /** @type {Map<string, any[]>} */
  const answers = new Map();
  for (const [cmd, answer] of Object.entries(table)) {
    answers.set(cmd, (Array.isArray(answer) ? answer : [answer]).map((a) => ({ ...a })));
  }
  /** @type {{ cmd: string, args: any }[]} */
  const calls = [];
  /** @type {Map<number, (message: unknown) => void>} */
  const channels = new Map();
  /** @type {Map<string, Map<number, (event: unknown) => void>>} */
  const listeners = new Map();
  let nextChannel = 1;
  let nextListener = 1;

  /** @param {unknown} message */
  const decode = (message) => {
    if (message && typeof message === "object" && "__bytes__" in message) {
      const bin = atob(String(/** @type {any} */ (message).__bytes__));
      const out = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
      return out.buffer;
    }
    return message;
  };

  /** @param {number} id @param {unknown} message */
  const deliver = (id, message) => {
    const handler = channels.get(id);
    if (!handler) return;
    try {
      handler(decode(message));
    } catch (error) {
      console.error(error);
    }
  };

  /** @param {unknown} reference */
  const channelId = (reference) => {
    const match = typeof reference === "string" ? /^__CHANNEL__:(\d+)$/.exec(reference) : null;
    return match ? Number(match[1]) : null;
  };

  /** @param {any} answer @param {any} args */
  const matches = (answer, args) =>
    (answer.times === undefined || answer.times > 0) &&
    Object.entries(answer.when ?? {}).every(([key, value]) => JSON.stringify(args?.[key]) === JSON.stringify(value));

  /** @param {string} cmd @param {unknown} args */
  const invoke = async (cmd, args = {}) => {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const sent = raw ? { byteLength: /** @type {ArrayBuffer} */ (args).byteLength } : JSON.parse(JSON.stringify(args ?? {}));
    calls.push({ cmd, args: sent });
    const custom = w.__KEST_DOUBLE_HANDLERS__?.[cmd];
    if (typeof custom === "function") {
      const handled = custom(sent, w.__KEST_DOUBLE__);
      if (handled !== undefined) return await handled;
    }
    const answer = (answers.get(cmd) ?? []).find((a) => matches(a, sent));
    if (!answer) throw `Command ${cmd} not found`;
    if (answer.times !== undefined) answer.times -= 1;
    if (answer.delayMs) await new Promise((done) => setTimeout(done, answer.delayMs));
    if (answer.push) {
      const id = channelId(sent[answer.push.key]);
      const messages = answer.push.messages;
      if (id !== null) setTimeout(() => messages.forEach((/** @type {unknown} */ m) => deliver(id, m)), answer.push.delayMs ?? 0);
    }
    if (answer.delegate) {
      const decided = await w[answer.delegate](cmd, sent);
      if (decided && "error" in decided) throw decided.error;
      return decided?.result ?? null;
    }
    if ("error" in answer) throw answer.error;
    return answer.result ?? null;
  };

  Object.defineProperty(window, "__KEST_DOUBLE__", {
    value: Object.freeze({
      calls,
      /** @param {number} id @param {unknown} message */
      push: (id, message) => deliver(id, message),
      channels: () => [...channels.keys()],
      /** @param {string} name @param {unknown} payload */
      emit: (name, payload) => {
        for (const fn of [...(listeners.get(name)?.values() ?? [])]) {
          try {
            fn({ event: name, payload });
          } catch (error) {
            console.error(error);
          }
        }
      },
      /** @param {string} cmd @param {any} answer */
      answer: (cmd, answer) => {
        const list = answers.get(cmd) ?? [];
        list.unshift(...(Array.isArray(answer) ? answer : [answer]).map((a) => ({ ...a })));
        answers.set(cmd, list);
      },
    }),
  });

  Object.defineProperty(window, "__KEST_IPC__", {
    value: Object.freeze({
      invoke,
      /** @param {(message: unknown) => void} onmessage */
      channel: (onmessage) => {
        const id = nextChannel++;
        channels.set(id, onmessage);
        return id;
      },
      /** @param {number} id */
      closeChannel: (id) => channels.delete(id),
      /** @param {string} name @param {(event: unknown) => void} fn */
      listen: (name, fn) => {
        const id = nextListener++;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name)?.set(id, fn);
        return id;
      },
      /** @param {string} name @param {number} id */
      unlisten: (name, id) => {
        listeners.get(name)?.delete(id);
      },
    }),
  });
}

/**
 * Installs the double into every document the page loads from now on, and returns the test's
 * handle on it.
 * @param {import("playwright-core").Page} page
 * @param {AnswerTable} table
 * @param {{ setupDone?: boolean }} [options] whether the page starts as after the setup wizard
 *   (the default: a fresh profile inside the shell opens on the wizard)
 */
export async function installBridgeDouble(page, table, { setupDone = true } = {}) {
  if (setupDone) {
    await page.addInitScript(() => {
      if (localStorage.getItem("gw.onboarded") === null) localStorage.setItem("gw.onboarded", "true");
    });
  }
  await page.addInitScript(installInPage, table);
  return {
    /**
     * The recorded calls, of one command or of all.
     * @param {string} [cmd]
     * @returns {Promise<Call[]>}
     */
    calls: (cmd) =>
      page.evaluate(
        (cmd) => /** @type {Call[]} */ (/** @type {any} */ (window).__KEST_DOUBLE__.calls).filter((c) => cmd === undefined || c.cmd === cmd),
        cmd,
      ),
    /**
     * Sends a message on the channel that the last call of `cmd` passed under `key`.
     * @param {string} cmd @param {string} key @param {unknown} message
     */
    pushTo: (cmd, key, message) =>
      page.evaluate(
        ({ cmd, key, message }) => {
          const double = /** @type {any} */ (window).__KEST_DOUBLE__;
          const call = [...double.calls].reverse().find((/** @type {Call} */ c) => c.cmd === cmd);
          const match = /^__CHANNEL__:(\d+)$/.exec(String(call?.args?.[key]));
          if (!match) throw new Error(`no channel under ${key} in a call of ${cmd}`);
          double.push(Number(match[1]), message);
        },
        { cmd, key, message },
      ),
    /** @returns {Promise<number[]>} the ids of the channels the page holds open */
    channels: () => page.evaluate(() => /** @type {any} */ (window).__KEST_DOUBLE__.channels()),
    /** @param {string} name @param {unknown} payload */
    emit: (name, payload) => page.evaluate(({ name, payload }) => /** @type {any} */ (window).__KEST_DOUBLE__.emit(name, payload), { name, payload }),
    /**
     * Puts answers in front of the table's for `cmd` from now on (in this document).
     * @param {string} cmd @param {Answer | Answer[]} answer
     */
    answer: (cmd, answer) =>
      page.evaluate(({ cmd, answer }) => /** @type {any} */ (window).__KEST_DOUBLE__.answer(cmd, answer), { cmd, answer }),
  };
}

/** An item of a gateway event batch. */
export function gatewayEvent(/** @type {string} */ hostId, /** @type {string} */ method, params = {}) {
  return { host_id: hostId, method, params };
}

/** The record host_list answers on this computer. */
export const LOCAL_HOST = Object.freeze({ id: "local", alias: "local", label: "This machine", kind: "local" });
