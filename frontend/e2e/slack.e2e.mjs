// @ts-check
// Slack in the whole page, in Chromium against a stand-in of the native shell: a Slack link pasted
// into the composer turns into its thread's token (after connecting Slack in the card under the
// composer when it was not connected), and with Slack DMs on, each connected machine's gateway is
// handed the job of sending them.
//
//   KEST_E2E_DIST=/tmp/dist-slack node e2e/slack.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { assertEqual, runChecks } from "./harness.mjs";
import { REMOTE_HOST as REMOTE, quietAnswer } from "./tables.mjs";

/** @typedef {import("playwright-core").Page} Page */

const LINK = "https://acme.slack.com/archives/C0123/p1712345678901234";
// As the native side answers slack_thread and slack_status.
const THREAD = { url: LINK, channel: "#dev", title: "Deploy is red", text: "Ann, 2026-03-04 14:05 UTC:\nred again", message_count: 1, fetched_at_ms: 1 };
const TOKEN = "Slack #dev: Deploy is red";
const CONNECTED = { user: { name: "ann", team_name: "Acme", team_domain: "acme" }, bot: { name: "kest", team_name: "Acme", team_domain: "acme" } };

const SESSION = {
  id: "s-old",
  workspace_path: "/home/me/project",
  agent_info: { id: "scripted", display_name: "Scripted agent" },
  created_at_ms: Date.now() - 3_600_000,
  last_prompt_ms: Date.now() - 3_000_000,
  state: "idle",
  title: "An earlier chat",
  last_seq: 0,
};

/** A gateway on this computer with one earlier chat, answering what the first screen asks. */
async function answerGateway(/** @type {string} */ cmd, /** @type {any} */ args) {
  if (cmd !== "gw_request") return { error: `Command ${cmd} not found` };
  const { method, params, hostId } = args;
  if (hostId !== "local") return { error: { type: "not_connected", host_id: hostId } };
  switch (method) {
    case "session.list":
      if (params.since_version === 1) {
        // The list's long poll: nothing changes while the check runs.
        await new Promise((done) => setTimeout(done, 2000));
        return { result: { list_version: 1, unchanged: true } };
      }
      return { result: { sessions: [SESSION], list_version: 1 } };
    case "worktree.choice":
      return { result: { git: false, mode: "folder" } };
    case "agents.list":
      return { result: { agents: [{ id: "scripted", display_name: "Scripted agent" }], default_agent_id: "scripted" } };
    case "vozozor.status":
      return { result: { vozozores: [{ vozozor: "scripted", label: "Scripted agent", installed: true, auth: "yes" }] } };
    case "workspace.list":
      return { result: { workspaces: [] } };
    case "slack.status":
    case "slack.clear":
      return { result: { configured: false } };
    case "session.attach":
      if (params.session_id === SESSION.id) return { result: { subscription_id: params.subscription_id } };
      return quietAnswer(method, params);
    default:
      return quietAnswer(method, params);
  }
}

/**
 * Opens the page with this computer connected and a remote machine offline.
 * @param {Page} page @param {string} origin @param {Record<string, any>} slack answers of the Slack commands
 */
async function openApp(page, origin, slack, settings = {}) {
  await page.exposeFunction("__kestGateway", answerGateway);
  await page.addInitScript((stored) => localStorage.setItem("gw.settings", JSON.stringify(stored)), settings);
  const shell = await installBridgeDouble(page, {
    host_list: { result: [LOCAL_HOST, REMOTE] },
    last_gateway_update_failure: { result: null },
    gw_events_register: { result: null, push: { key: "channel", messages: [[gatewayEvent("local", "gateway.connected")]] } },
    gw_request: { delegate: "__kestGateway" },
    ...slack,
  });
  await page.goto(`${origin}/`);
  await page.locator("[data-new-chat]").waitFor({ timeout: 5000 });
  // The composer opens once the latest project's folder and agent are filled in.
  await page.getByRole("textbox", { name: "Message" }).and(page.locator(":enabled")).waitFor({ timeout: 5000 });
  return shell;
}

/** Pastes text at the caret the way the browser does: the paste event, then the text it inserts. */
async function paste(/** @type {Page} */ page, /** @type {string} */ text) {
  const box = page.getByRole("textbox", { name: "Message" });
  await box.focus();
  await box.evaluate((area, pasted) => {
    const data = new window.DataTransfer();
    data.setData("text/plain", pasted);
    const event = new window.ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
    if (area.dispatchEvent(event)) document.execCommand("insertText", false, pasted);
  }, text);
}

await runChecks(async ({ origin, check }) => {
  await check("a pasted Slack link becomes its thread's token", async (page) => {
    const shell = await openApp(page, origin, { slack_thread: { result: THREAD, when: { url: LINK } }, slack_status: { result: CONNECTED } });
    await page.getByRole("textbox", { name: "Message" }).fill("Look at ");
    await paste(page, LINK);
    await page.waitForFunction((token) => /** @type {HTMLTextAreaElement | null} */ (document.querySelector("textarea[aria-label='Message']"))?.value === `Look at ${token}`, TOKEN, { timeout: 5000 });
    assertEqual((await shell.calls("slack_thread")).map((c) => c.args), [{ url: LINK }], "the thread read once");
  });

  await check("with Slack not connected the card under the composer connects it and reads the thread", async (page) => {
    const shell = await openApp(page, origin, {
      slack_thread: [
        { error: { code: "not_connected", message: "Slack is not connected." }, times: 1 },
        { result: THREAD, when: { url: LINK } },
      ],
      slack_connect: { result: { user: CONNECTED.user, bot: null }, when: { token: "xoxp-1-2" } },
      slack_status: { result: { user: null, bot: null } },
    });
    await paste(page, LINK);
    const card = page.getByRole("group", { name: "Slack link" });
    await card.getByText("Connect Slack to read this thread.").waitFor({ timeout: 5000 });
    await card.getByLabel("Slack user token").fill(" xoxp-1-2 ");
    await card.getByLabel("Slack user token").press("Enter");
    await page.waitForFunction((token) => /** @type {HTMLTextAreaElement | null} */ (document.querySelector("textarea[aria-label='Message']"))?.value === token, TOKEN, { timeout: 5000 });
    await card.waitFor({ state: "detached", timeout: 5000 });
    assertEqual((await shell.calls("slack_connect")).map((c) => c.args), [{ token: "xoxp-1-2" }], "the token connected");
  });

  await check("with Slack DMs on, the connected machine's gateway is handed them", async (page) => {
    const shell = await openApp(
      page,
      origin,
      { slack_status: { result: CONNECTED }, slack_share: { result: { configured: true } } },
      { slackNotify: true },
    );
    await page.waitForFunction(
      () => /** @type {any} */ (window).__KEST_DOUBLE__.calls.some((/** @type {any} */ c) => c.cmd === "slack_share"),
      null,
      { timeout: 8000 },
    );
    assertEqual((await shell.calls("slack_share")).map((c) => c.args), [{ hostId: "local", machine: null }], "only the connected machine is told");
  });
});
