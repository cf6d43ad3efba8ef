// @ts-check
// The status bar along the bottom of the main column in Chromium against a stand-in of the native
// shell: each installed agent's usage windows as rings and percentages, the bar gone on a narrow
// window, and on a chat the terminal toggle at its right end. Build the page first (KEST_E2E_DIST
// points at the build).
//
//   KEST_E2E_DIST=/tmp/dist node e2e/usage.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { assert, assertEqual, runChecks } from "./harness.mjs";
import { quietAnswer } from "./tables.mjs";

/** @typedef {import("playwright-core").Page} Page */

const SESSION = "s-1";
const AGENT = { id: "scripted", display_name: "Scripted agent", icon_light: null, icon_dark: null };
const RECORD = {
  id: SESSION,
  workspace_path: "/home/me/project",
  agent_info: AGENT,
  created_at_ms: Date.now() - 60_000,
  last_prompt_ms: Date.now() - 30_000,
  state: "idle",
  title: "Scripted chat",
  last_seq: 0,
};

/** What the stand-in gateway answers; anything else is a method it does not know. */
function answer(/** @type {string} */ cmd, /** @type {any} */ args) {
  if (cmd !== "gw_request") return { error: `Command ${cmd} not found` };
  switch (args.method) {
    case "vozozor.status":
      return { result: { vozozores: [{ vozozor: "scripted", label: "Scripted", installed: true, auth: "yes" }] } };
    case "agents.list":
      return { result: { agents: [AGENT], default_agent_id: AGENT.id } };
    case "vozozor.usage":
      return { result: { usage: { session_used_pct: 42, weekly_used_pct: 95, weekly_resets_at_ms: Date.now() + 3 * 3_600_000 }, checked_at_ms: Date.now() } };
    case "session.list":
      return { result: { sessions: [RECORD], list_version: 1 } };
    case "session.get":
      return { result: { session: RECORD } };
    case "session.attach":
      return { result: { subscription_id: args.params.subscription_id } };
    case "approval.pending":
      return { result: { pending: [] } };
    // What Options › Agents reads besides, answered as the stand-in gateway answers them.
    case "vozozor.install_status":
    case "vozozor.uninstall_status":
    case "vozozor.auth_login_status":
      return { result: { jobs: [] } };
    case "usage.summary":
      return { result: { rows: [], covered_agents: ["scripted"] } };
    case "usage.settings":
      return { result: { continue_at_reset: false, switch_accounts_on_limit: false } };
    default:
      return quietAnswer(args.method, args.params);
  }
}

/** Opens the page on `view` with a connected machine whose gateway answers as above. @param {Page} page @param {string} origin @param {unknown} view */
async function openPage(page, origin, view) {
  await page.exposeFunction("__kestGateway", answer);
  const shell = await installBridgeDouble(page, {
    host_list: { result: [LOCAL_HOST] },
    last_gateway_update_failure: { result: null },
    gw_events_register: { result: null, push: { key: "channel", messages: [[gatewayEvent("local", "gateway.connected")]] } },
    gw_request: { delegate: "__kestGateway" },
    terminal_open: { result: { id: 3, shell: "/bin/sh" }, push: { key: "onOutput", messages: [{ type: "ready" }] } },
    terminal_write: { result: null },
    terminal_resize: { result: null },
    terminal_close: { result: null },
  });
  await page.addInitScript((v) => {
    if (sessionStorage.getItem("gw.viewHistory.v1") === null) sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [v], index: 0 }));
  }, view);
  await page.goto(`${origin}/`);
  return shell;
}

const bar = (/** @type {Page} */ page) => page.locator('footer[aria-label="Status bar"]');

await runChecks(async ({ origin, check }) => {
  await check("shows each installed agent's usage windows, red from 90 %, and goes on a narrow window", async (page) => {
    await openPage(page, origin, { kind: "new" });
    const chip = bar(page).getByRole("button", { name: "Scripted agent usage" });
    await chip.waitFor({ timeout: 10_000 });
    await page.waitForFunction(() => document.querySelector('footer[aria-label="Status bar"] button')?.textContent?.includes("Week95%"), null, { timeout: 10_000 });
    const text = (await chip.innerText()).replace(/\s+/g, "");
    // The agent brings no icon: its initial stands in front of the name.
    assertEqual(text, "SScriptedagent5h42%Week95%", "the chip's text");
    const week = chip.getByText("95%");
    assert((await week.getAttribute("class"))?.includes("text-cx-red"), "95 % is drawn red");
    await page.setViewportSize({ width: 560, height: 750 });
    await bar(page).waitFor({ state: "detached", timeout: 10_000 });
  });

  await check("on a narrow window, where the bar is gone, Options › Agents names each usage window by its row", async (page) => {
    await page.setViewportSize({ width: 560, height: 750 });
    // The sidebar, a drawer over the page on a narrow window, starts closed.
    await page.addInitScript(() => localStorage.setItem("gw.sidebarOpen", "false"));
    await openPage(page, origin, { kind: "options" });
    await page.getByRole("tab", { name: "Agents" }).click({ timeout: 10_000 });
    const cells = page.getByRole("table", { name: "Agents on This machine" }).locator("[data-testid^=usage-]");
    await page.waitForFunction(() => document.querySelectorAll("[data-testid^=usage-]").length >= 2, null, { timeout: 10_000 });
    const texts = (await cells.allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim()).filter((t) => t !== "");
    assertEqual(texts, ["5h 42%", "Week 95%"], "the usage cells' visible text");
  });

  await check("on a chat, the bar's Terminal button opens and hides the chat's terminal", async (page) => {
    const shell = await openPage(page, origin, { kind: "chat", hostId: "local", sessionId: SESSION });
    await page.locator(`main[data-chat="local/${SESSION}"]`).waitFor({ timeout: 10_000 });
    const toggle = bar(page).getByRole("button", { name: "Terminal" });
    await toggle.waitFor({ timeout: 10_000 });
    assertEqual(await toggle.getAttribute("aria-pressed"), "false", "pressed before");
    await toggle.click();
    await page.waitForFunction(() => document.querySelector('footer[aria-label="Status bar"] button[aria-pressed="true"]') !== null, null, { timeout: 10_000 });
    await page.waitForFunction(() => /** @type {any} */ (window).__KEST_DOUBLE__.calls.some((/** @type {any} */ c) => c.cmd === "terminal_open"), null, { timeout: 10_000 });
    const [open] = await shell.calls("terminal_open");
    assertEqual(open?.args?.hostId ?? open?.args?.host_id, "local", "the terminal's machine");
    await toggle.click();
    await page.waitForFunction(() => document.querySelector('footer[aria-label="Status bar"] button[aria-pressed="false"]') !== null, null, { timeout: 10_000 });
  });
});
