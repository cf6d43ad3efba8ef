// @ts-check
// Presence in the whole page, in Chromium against a stand-in of the native shell: while a chat is
// in front of the user its machine hears so (and keeps hearing so on a heartbeat), and when the
// window loses the focus or the user leaves the chat the machine hears that it is no longer in
// front, so that its gateway may push again.
//
//   KEST_E2E_DIST=/tmp/dist-push node e2e/push.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { assertEqual, runChecks } from "./harness.mjs";
import { quietAnswer } from "./tables.mjs";

/** @typedef {import("playwright-core").Page} Page */

const SESSION = "s-1";
const AGENT = { id: "scripted", display_name: "Scripted agent", icon_light: null, icon_dark: null };
const RECORD = {
  id: SESSION,
  workspace_path: "/home/me/project",
  agent_info: AGENT,
  created_at_ms: Date.now() - 60_000,
  state: "idle",
  title: "Scripted chat",
  last_seq: 0,
};

const wait = (/** @type {number} */ ms) => new Promise((done) => setTimeout(done, ms));

/** A gateway on this computer with one chat, recording what the page tells it of presence. */
function presenceGateway() {
  /** @type {Array<{ session_id: string, foreground: boolean }>} */
  const presence = [];
  const answer = async (/** @type {string} */ cmd, /** @type {any} */ args) => {
    if (cmd !== "gw_request") return { error: `Command ${cmd} not found` };
    const { method, params } = args;
    switch (method) {
      case "push.presence":
        presence.push({ session_id: params.session_id, foreground: params.foreground });
        return { result: {} };
      case "session.list":
        if (params.since_version === 1) {
          await wait(2000);
          return { result: { list_version: 1, unchanged: true } };
        }
        return { result: { sessions: [RECORD], list_version: 1 } };
      case "session.get":
        return { result: { session: RECORD } };
      case "capabilities.get":
        return { result: { capabilities: { steer: false, rewind: false, fork: false, cancel_turn: true, commands: [] } } };
      case "agents.list":
        return { result: { agents: [AGENT], default_agent_id: AGENT.id } };
      case "session.attach":
        return { result: { subscription_id: params.subscription_id } };
      case "approval.pending":
        return { result: { pending: [] } };
      case "session.detach":
        return { result: { detached: true } };
      case "session.set_last_seen":
        return { result: {} };
      default:
        return quietAnswer(method, params);
    }
  };
  /** Resolves once the presence list matches `expected` at its end. */
  const until = async (/** @type {Array<{ session_id: string, foreground: boolean }>} */ expected, timeout = 8000) => {
    const deadline = Date.now() + timeout;
    while (Date.now() < deadline) {
      if (JSON.stringify(presence.slice(-expected.length)) === JSON.stringify(expected)) return;
      await wait(25);
    }
    assertEqual(presence.slice(-expected.length), expected, "the presence the machine heard last");
  };
  return { presence, answer, until };
}

/** Opens the chat with the window focused. @param {Page} page @param {string} origin */
async function openChat(page, origin) {
  const gateway = presenceGateway();
  await page.exposeFunction("__kestGateway", gateway.answer);
  await installBridgeDouble(page, {
    host_list: { result: [LOCAL_HOST] },
    last_gateway_update_failure: { result: null },
    gw_events_register: { result: null, push: { key: "channel", messages: [[gatewayEvent("local", "gateway.connected")]] } },
    gw_request: { delegate: "__kestGateway" },
  });
  await page.addInitScript((session) => {
    // The headless window's focus is set by the test, as the desktop's window manager would.
    const focus = { on: true };
    Object.defineProperty(window, "__kestFocus", { value: focus });
    document.hasFocus = () => focus.on;
    if (sessionStorage.getItem("gw.viewHistory.v1") === null) {
      sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "chat", hostId: "local", sessionId: session }], index: 0 }));
    }
  }, SESSION);
  await page.goto(`${origin}/`);
  await page.locator(`main[data-chat="local/${SESSION}"]`).waitFor({ timeout: 5000 });
  return gateway;
}

/** Moves the window's focus away or back. @param {Page} page @param {boolean} on */
const setFocus = (page, on) =>
  page.evaluate((focused) => {
    /** @type {any} */ (window).__kestFocus.on = focused;
    window.dispatchEvent(new window.Event(focused ? "focus" : "blur"));
  }, on);

await runChecks(async ({ origin, check }) => {
  await check("the open chat is in front while the window has the focus, and not once it loses it", async (page) => {
    const gateway = await openChat(page, origin);
    await gateway.until([{ session_id: SESSION, foreground: true }]);
    await setFocus(page, false);
    await gateway.until([{ session_id: SESSION, foreground: false }]);
    const heard = gateway.presence.length;
    await setFocus(page, true);
    await gateway.until([{ session_id: SESSION, foreground: true }]);
    assertEqual(gateway.presence.length, heard + 1, "refocusing says so at once, once");
  });

  await check("leaving the chat for Options tells the machine it is no longer in front", async (page) => {
    const gateway = await openChat(page, origin);
    await gateway.until([{ session_id: SESSION, foreground: true }]);
    await page.keyboard.press("Control+Comma");
    await page.getByRole("tablist", { name: "Options sections" }).waitFor({ timeout: 5000 });
    await gateway.until([{ session_id: SESSION, foreground: false }]);
  });
});
