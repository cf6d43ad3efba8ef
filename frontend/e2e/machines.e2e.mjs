// @ts-check
// The Machines tab in the whole page, in Chromium against a stand-in of the native shell: the
// version record and the failed update reports that the native side sends reach this computer's
// card, its gateway is updated from there, a saved machine is forgotten with an Undo, and long
// machine names at the sidebar's foot are cut at one line.
//
//   KEST_E2E_DIST=/tmp/dist-machines node e2e/machines.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { COMPAT_EVENTS, quietAnswer } from "./tables.mjs";
import { assertEqual, runChecks } from "./harness.mjs";

/** @typedef {import("playwright-core").Page} Page */


const FAILURE = {
  trigger: "provision",
  command: "gw service install",
  exit_code: 3,
  log_path: "/home/me/.local/state/kestrane/gw-install.log",
  log_tail: ["unit gw.service not found"],
  at_ms: Date.now() - 5000,
};

/** A gateway on this computer with one agent and keep-awake holding for one chat. */
const gateway = async (/** @type {string} */ cmd, /** @type {any} */ args) => {
  if (cmd !== "gw_request") return { error: `Command ${cmd} not found` };
  switch (args.method) {
    case "vozozor.status":
      return { result: { vozozores: [{ vozozor: "scripted", label: "Scripted", installed: true, auth: "yes" }] } };
    case "system.status":
      return { result: { keep_awake: { mode: "while_agents_run", holding: true, running: 1, on_battery: false } } };
    case "session.list":
      return { result: { sessions: [], list_version: 1 } };
    case "agents.list":
      return { result: { agents: [], default_agent_id: "" } };
    default:
      return quietAnswer(args.method, args.params);
  }
};

/** Opens Options at the Machines tab. @param {Page} page @param {string} origin @param {unknown} failure */
async function openMachines(page, origin, failure = null, saved = /** @type {unknown[]} */ ([]), local = /** @type {{ id: string; alias: string; label: string; kind: string }} */ (LOCAL_HOST)) {
  await page.exposeFunction("__kestGateway", gateway);
  const shell = await installBridgeDouble(page, {
    host_list: { result: [local] },
    host_connect: { result: "/run/user/1000/kestrane/gw.sock" },
    host_forget: { result: null },
    last_gateway_update_failure: { result: failure },
    update_local_gateway: { result: "Stopping gw\nUpdated to 0.2.0\n   \n" },
    gw_events_register: {
      result: null,
      push: { key: "channel", messages: [[gatewayEvent("local", "gateway.connected"), COMPAT_EVENTS.outdated]] },
    },
    gw_request: { delegate: "__kestGateway" },
  });
  await page.addInitScript((gateways) => {
    if (localStorage.getItem("gw.gateways") === null) localStorage.setItem("gw.gateways", JSON.stringify(gateways));
    sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "options" }], index: 0 }));
  }, saved);
  await page.goto(`${origin}/`);
  await page.getByRole("tab", { name: "Machines" }).click();
  await page.locator("#fleet-card-local").waitFor({ timeout: 5000 });
  return shell;
}

await runChecks(async ({ origin, check }) => {
  await check("this computer's card shows its agents, keep-awake and version problem, and updates its gateway", async (page) => {
    const shell = await openMachines(page, origin);
    const card = page.locator("#fleet-card-local");
    await card.getByText("1 agent").waitFor({ timeout: 5000 });
    await card.getByText("Keeping awake · 1 chat running").waitFor({ timeout: 5000 });
    await card.getByText("Gateway out of date").waitFor({ timeout: 5000 });
    await card.getByRole("button", { name: "Update gateway" }).click();
    await page.getByText("Updated to 0.2.0", { exact: true }).waitFor({ timeout: 5000 });
    assertEqual((await shell.calls("update_local_gateway")).length, 1, "local gateway updates run");
  });

  await check("a failed start of the local gateway shows on its card until dismissed", async (page) => {
    await openMachines(page, origin, FAILURE);
    const card = page.locator("#fleet-card-local");
    const notice = card.getByRole("alert");
    await notice.getByText("Starting the local gateway failed.").waitFor({ timeout: 5000 });
    await notice.getByText("(exit 3)").waitFor();
    await notice.getByText("unit gw.service not found").waitFor();
    await notice.getByText(`Full log: ${FAILURE.log_path}`).waitFor();
    await notice.getByRole("button", { name: "Dismiss" }).click();
    await notice.waitFor({ state: "detached", timeout: 5000 });
  });

  await check("a saved machine is forgotten with an Undo that brings it back", async (page) => {
    const attic = { id: "p2p:attic", label: "Attic", addr: "attic" };
    const shell = await openMachines(page, origin, null, [attic]);
    const card = page.locator("#fleet-card-p2p\\:attic");
    await card.waitFor({ timeout: 5000 });
    await card.getByRole("button", { name: "Attic options" }).click();
    await page.getByRole("menuitem", { name: "Remove…" }).click();
    await card.getByRole("button", { name: "Confirm remove" }).click();
    await card.waitFor({ state: "detached", timeout: 5000 });
    await page.getByText("Forgot Attic").waitFor({ timeout: 5000 });
    await page.getByRole("button", { name: "Undo" }).click();
    await card.waitFor({ timeout: 5000 });
    assertEqual(await shell.calls("host_forget"), [], "the native side forgot nothing");
  });

  await check("long machine names at the sidebar's foot are cut at one line, whatever each row's tag and health", async (page) => {
    const long = (/** @type {string} */ name) => `${name} with a name far too long for the sidebar to show whole`;
    // This computer is up and the saved machines are not: their rows differ in every other part.
    const saved = [
      { id: "p2p:attic", label: long("Attic"), addr: "attic" },
      { id: "p2p:cellar", label: long("Cellar"), addr: "cellar" },
    ];
    await openMachines(page, origin, null, saved, { ...LOCAL_HOST, label: long("Workstation") });
    await page.locator('[data-host="local"][data-health="up"]').waitFor({ timeout: 5000 });
    const names = page.locator("section[aria-label='Machines'] [data-machine-name]");
    await page.waitForFunction(() => document.querySelectorAll("section[aria-label='Machines'] [data-machine-name]").length === 3, null, { timeout: 5000 });
    const edges = await names.evaluateAll((spans) =>
      spans.map((s) => ({ right: Math.round(s.getBoundingClientRect().right), cut: s.scrollWidth > s.clientWidth })),
    );
    assertEqual(
      edges.map((e) => e.cut),
      [true, true, true],
      "every name is cut",
    );
    assertEqual(new Set(edges.map((e) => e.right)).size, 1, `the names end at one line: ${JSON.stringify(edges)}`);
  });
});
