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
// (argument values that must match), `times` (how many calls it answers), `delayMs`, `echo`
// (fields of the result copied from the call's arguments, by dotted path, as a gateway hands back
// the subscription id it was given), and `push` (messages sent on the channel passed under
// `push.key` once the call has been answered). An answer with `delegate` (the name of a function
// the test exposed with page.exposeFunction) is decided by that function: it gets the command and
// its arguments and returns { result } or { error }. A message written as
// { "__bytes__": "<base64>" } arrives as an ArrayBuffer, as terminal output does.
//
// A command the table does not name is answered as the native shell answers it on a fresh profile
// (QUIET_SHELL in tables.mjs; a gateway request as a gateway with nothing of its own answers it).
// A command that no answer matches is refused like an unknown command of the shell.
//
// A test that needs a command to keep state (a stand-in gateway, say) can put functions on
// `window.__KEST_DOUBLE_HANDLERS__` from an init script of its own: `handlers[cmd](args, double)`
// answers the call (a returned promise may reject); returning undefined leaves it to the table.
//
// Every reply the double hands to the page, every channel message and every shell event is
// recorded as the real shell records them (see src/shell/recorder.cpp), when the harness gave the
// page a `__KEST_RECORD__` function: the page's own decoders read that record afterwards
// (src/test/doubleRecording.test.ts), so that a check cannot pass on a message the page would not
// read. A check that sends something hostile on purpose (to see the page survive it) says so with
// the reason, which the record keeps and the reader excuses: `hostile` on a table answer or a
// `push`, `{ result, hostile }` from a delegate, `double.hostile(value, reason)` from a handler, and
// `{ hostile }` as the last argument of push, pushTo and emit.

import { QUIET_SHELL } from "./tables.mjs";

export { gatewayEvent, LOCAL_HOST } from "./tables.mjs";

/**
 * @typedef {{ key: string, messages: unknown[], delayMs?: number, hostile?: string }} Push
 * @typedef {{ result?: unknown, error?: unknown, when?: Record<string, unknown>, times?: number, delayMs?: number, echo?: Record<string, string>, push?: Push, delegate?: string, hostile?: string }} Answer
 * @typedef {{ hostile?: string }} Hostility why a message is hostile on purpose
 * @typedef {Record<string, Answer | Answer[]>} AnswerTable
 * @typedef {{ cmd: string, args: any }} Call
 */

/**
 * Runs inside the page (through page.addInitScript); keep it free of outside references.
 * @param {{ table: AnswerTable, quiet: AnswerTable }} tables the check's answers, and the quiet
 *   shell's for the commands the check's do not name
 */
export function installInPage({ table, quiet }) {
  const w = /** @type {any} */ (window);
  if (w.__KEST_IPC__) return;
  /** @type {Map<string, any[]>} */
  const answers = new Map();
  for (const [cmd, answer] of Object.entries({ ...quiet, ...table })) {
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

  /** @type {Map<number, string>} the command whose call passed each channel */
  const openedBy = new Map();
  /** @param {Record<string, unknown>} line @param {string | undefined} hostile */
  const record = (line, hostile) => {
    const sink = w.__KEST_RECORD__;
    if (typeof sink === "function") void sink(hostile === undefined ? line : { ...line, hostile });
  };
  /** @param {unknown} value */
  const jsonText = (value) => JSON.stringify(value === undefined ? null : value);
  /** Results a handler marked with double.hostile, with the reason. @type {WeakMap<object, { value: unknown, hostile: string }>} */
  const marked = new WeakMap();
  // A refusal as answerCall throws it: the value the page is to get, with why it is hostile.
  const REFUSAL = Symbol("refusal");
  /** @param {unknown} value @param {string | undefined} hostile */
  const refusal = (value, hostile) => ({ [REFUSAL]: true, value, hostile });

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

  /** @param {number} id @param {unknown} message @param {string} [hostile] */
  const deliver = (id, message, hostile) => {
    const handler = channels.get(id);
    if (!handler) return;
    const name = openedBy.get(id) ?? "";
    if (message && typeof message === "object" && "__bytes__" in message) {
      record({ kind: "bytes", name, channel: id, text: String(/** @type {any} */ (message).__bytes__) }, hostile);
    } else {
      record({ kind: "channel", name, channel: id, text: jsonText(message) }, hostile);
    }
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

  /**
   * Answers a call; gives the value with the reason it is hostile, if it is.
   * @param {string} cmd @param {any} sent
   * @returns {Promise<{ value: unknown, hostile?: string }>}
   */
  const answerCall = async (cmd, sent) => {
    const custom = w.__KEST_DOUBLE_HANDLERS__?.[cmd];
    if (typeof custom === "function") {
      const handled = custom(sent, w.__KEST_DOUBLE__);
      if (handled !== undefined) {
        const value = await handled;
        return (value && typeof value === "object" && marked.get(value)) || { value };
      }
    }
    const answer = (answers.get(cmd) ?? []).find((a) => matches(a, sent));
    if (!answer) throw refusal(`Command ${cmd} not found`, undefined);
    if (answer.times !== undefined) answer.times -= 1;
    if (answer.delayMs) await new Promise((done) => setTimeout(done, answer.delayMs));
    if (answer.push) {
      const id = channelId(sent[answer.push.key]);
      const { messages, hostile } = answer.push;
      if (id !== null) setTimeout(() => messages.forEach((/** @type {unknown} */ m) => deliver(id, m, hostile)), answer.push.delayMs ?? 0);
    }
    if (answer.delegate) {
      const decided = await w[answer.delegate](cmd, sent);
      if (decided && "error" in decided) throw refusal(decided.error, decided.hostile);
      return { value: decided?.result ?? null, hostile: decided?.hostile ?? answer.hostile };
    }
    if ("error" in answer) throw refusal(answer.error, answer.hostile);
    if (answer.echo) {
      const echoed = Object.entries(/** @type {Record<string, string>} */ (answer.echo)).map(([field, path]) => [
        field,
        path.split(".").reduce((/** @type {any} */ value, key) => value?.[key], sent),
      ]);
      return { value: { ...answer.result, ...Object.fromEntries(echoed) }, hostile: answer.hostile };
    }
    return { value: answer.result ?? null, hostile: answer.hostile };
  };

  /** @param {string} cmd @param {unknown} args */
  const invoke = async (cmd, args = {}) => {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const sent = raw ? { byteLength: /** @type {ArrayBuffer} */ (args).byteLength } : JSON.parse(JSON.stringify(args ?? {}));
    calls.push({ cmd, args: sent });
    // Recorded under the names the shell records: the command, with the method it carries.
    const name = !raw && typeof sent?.method === "string" ? `${cmd} ${sent.method}` : cmd;
    if (!raw && sent && typeof sent === "object") {
      for (const value of Object.values(sent)) {
        const id = channelId(value);
        if (id !== null) openedBy.set(id, cmd);
      }
    }
    /** @type {{ value: unknown, hostile?: string }} */
    let outcome;
    try {
      outcome = await answerCall(cmd, sent);
    } catch (failure) {
      // A handler's own rejection comes as it is; the table's and a delegate's come wrapped.
      /** @type {{ value: unknown, hostile?: string }} */
      const { value, hostile } = failure && typeof failure === "object" && REFUSAL in failure ? /** @type {any} */ (failure) : { value: failure };
      record({ kind: "reply", name, status: 400, text: jsonText(value) }, hostile);
      throw value;
    }
    record({ kind: "reply", name, status: 200, text: jsonText(outcome.value) }, outcome.hostile);
    return outcome.value;
  };

  Object.defineProperty(window, "__KEST_DOUBLE__", {
    value: Object.freeze({
      calls,
      /** @param {number} id @param {unknown} message @param {Hostility} [mark] */
      push: (id, message, mark) => deliver(id, message, mark?.hostile),
      channels: () => [...channels.keys()],
      /** @param {string} name @param {unknown} payload @param {Hostility} [mark] */
      emit: (name, payload, mark) => {
        record({ kind: "event", name, text: jsonText(payload) }, mark?.hostile);
        for (const fn of [...(listeners.get(name)?.values() ?? [])]) {
          try {
            fn({ event: name, payload });
          } catch (error) {
            console.error(error);
          }
        }
      },
      /**
       * A handler's result that is hostile on purpose, with the reason.
       * @param {unknown} value @param {string} reason
       */
      hostile: (value, reason) => {
        const wrapper = Object.freeze({ hostile: reason });
        marked.set(wrapper, { value, hostile: reason });
        return wrapper;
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
  await page.addInitScript(installInPage, { table, quiet: QUIET_SHELL });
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
     * @param {string} cmd @param {string} key @param {unknown} message @param {Hostility} [mark]
     */
    pushTo: (cmd, key, message, mark) =>
      page.evaluate(
        ({ cmd, key, message, mark }) => {
          const double = /** @type {any} */ (window).__KEST_DOUBLE__;
          const call = [...double.calls].reverse().find((/** @type {Call} */ c) => c.cmd === cmd);
          const match = /^__CHANNEL__:(\d+)$/.exec(String(call?.args?.[key]));
          if (!match) throw new Error(`no channel under ${key} in a call of ${cmd}`);
          double.push(Number(match[1]), message, mark);
        },
        { cmd, key, message, mark },
      ),
    /** @returns {Promise<number[]>} the ids of the channels the page holds open */
    channels: () => page.evaluate(() => /** @type {any} */ (window).__KEST_DOUBLE__.channels()),
    /** @param {string} name @param {unknown} payload @param {Hostility} [mark] */
    emit: (name, payload, mark) =>
      page.evaluate(({ name, payload, mark }) => /** @type {any} */ (window).__KEST_DOUBLE__.emit(name, payload, mark), { name, payload, mark }),
    /**
     * Puts answers in front of the table's for `cmd` from now on (in this document).
     * @param {string} cmd @param {Answer | Answer[]} answer
     */
    answer: (cmd, answer) =>
      page.evaluate(({ cmd, answer }) => /** @type {any} */ (window).__KEST_DOUBLE__.answer(cmd, answer), { cmd, answer }),
  };
}
