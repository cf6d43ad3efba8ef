// @ts-check
// The setup wizard in the whole page, in Chromium against a stand-in of the native shell whose
// gateways a small double in this file plays: a first start opens the wizard, this computer is
// connected and its agents listed, finishing lands on the new-chat screen for good; and setup run
// again for one machine from Options › Machines stays on that machine and goes back to Options, or
// on Finish opens a new chat on it.
//
//   KEST_E2E_DIST=/tmp/dist-setup node e2e/setup.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { assert, assertEqual, drawn, runChecks } from "./harness.mjs";
import { quietAnswer } from "./tables.mjs";

/** @typedef {import("playwright-core").Page} Page */
/** @typedef {Awaited<ReturnType<typeof installBridgeDouble>>} Shell */

const APP_VERSION = "1.4.0";
const GATEWAY_VERSION = "0.3.2";
const SOCKET = "/run/user/1000/kestrane/gw.sock";
const ATTIC = Object.freeze({ id: "p2p:attic", label: "Attic", addr: "attic" });
const STATUS = [
  { vozozor: "scripted", label: "Scripted agent", installed: true, version: "2.1.0", auth: "yes" },
  { vozozor: "absent", label: "Absent agent", installed: false, auth: "no", auth_methods: [{ id: "key", kind: "paste", label: "API key" }] },
];
// As the stand-in lists them: every list present, empty where there is nothing.
const SKILLS = {
  skills: [{ name: "review", description: "Reviews a change before it lands" }],
  removed: [],
  targets: [{ dir: "/home/me/.scripted/skills", agents: ["scripted"] }],
  unmanaged: [],
  agent_skills: [],
  unsupported: [],
};

const CONNECTED = gatewayEvent("local", "gateway.connected");

const wait = (/** @type {number} */ ms) => new Promise((done) => setTimeout(done, ms));

/**
 * The gateways of this computer and of a paired machine. This computer's answers nothing until the
 * shell was asked to connect it (`startsOnConnect` times: a service that fails to start at first),
 * as at a first start; the paired one answers from the start.
 */
class SetupGateways {
  constructor(startsOnConnect = 1) {
    /** @type {Array<{ cmd: string, hostId: string, method?: string, params?: any }>} */
    this.requests = [];
    this.localUp = false;
    this.connectsLeft = startsOnConnect;
    /** @type {Shell | null} */
    this.shell = null;
  }

  /** @param {string} hostId @param {string} method */
  sent(hostId, method) {
    return this.requests.filter((r) => r.hostId === hostId && r.method === method).map((r) => r.params);
  }

  /** @param {string} cmd @param {any} args */
  async answer(cmd, args) {
    const hostId = String(args.hostId);
    this.requests.push({ cmd, hostId, method: args.method, params: args.params });
    if (cmd === "host_connect") {
      // As the shell answers: the socket's path at once, the connection later on the event channel.
      if (hostId !== "local") return { error: { message: `unknown host \`${hostId}\``, needs_interactive: false } };
      this.connectsLeft -= 1;
      if (this.connectsLeft > 0) return { result: SOCKET };
      this.localUp = true;
      // The shell reports the connection on the event channel once its gateway is up.
      const shell = this.shell;
      setTimeout(() => void shell?.pushTo("gw_events_register", "channel", [CONNECTED]).catch(() => {}), 0);
      return { result: SOCKET };
    }
    if (cmd !== "gw_request") return { error: `Command ${cmd} not found` };
    const up = hostId === ATTIC.id || (hostId === "local" && this.localUp);
    if (!up) return { error: { type: "not_connected", host_id: hostId } };
    switch (args.method) {
      case "hello":
        return { result: { protocol: 1, gateway_version: GATEWAY_VERSION, gateway_platform: "linux-x86_64" } };
      case "vozozor.status":
        return { result: { vozozores: STATUS } };
      case "skills.list":
        return { result: SKILLS };
      case "agents.list":
        return { result: { agents: [{ id: "scripted", display_name: "Scripted agent" }], default_agent_id: "scripted" } };
      case "vozozor.install_status":
      case "vozozor.uninstall_status":
      case "vozozor.auth_login_status":
        return { result: { jobs: [] } };
      case "vozozor.accounts_list":
        return { result: { accounts: [], default_account: null } };
      case "session.list":
        // A long poll that has nothing new holds a while, as the gateway's does.
        if (args.params?.since_version === 1) await wait(2000);
        return { result: { sessions: [], list_version: 1 } };
      case "workspace.list":
        return { result: { workspaces: [] } };
      default:
        return quietAnswer(args.method, args.params);
    }
  }
}

/**
 * Opens the page with the gateways above; `setupDone` false is a first start, `options` opens on
 * Options with a paired machine saved.
 * @param {Page} page @param {string} origin @param {{ setupDone: boolean, options?: boolean, startsOnConnect?: number }} how
 */
async function openApp(page, origin, { setupDone, options = false, startsOnConnect = 1 }) {
  const gateways = new SetupGateways(startsOnConnect);
  await page.exposeFunction("__kestGateway", (/** @type {string} */ cmd, /** @type {any} */ args) => gateways.answer(cmd, args));
  gateways.shell = await installBridgeDouble(
    page,
    {
      host_list: { result: [LOCAL_HOST] },
      last_gateway_update_failure: { result: null },
      local_gateway_install_command: { result: "/opt/kestrane/gw service install" },
      "plugin:app|version": { result: APP_VERSION },
      // After setup this computer's gateway is running from the start; at a first start it is not.
      gw_events_register: setupDone ? { result: null, push: { key: "channel", messages: [[CONNECTED]] } } : { result: null },
      host_connect: { delegate: "__kestGateway" },
      gw_request: { delegate: "__kestGateway" },
    },
    { setupDone },
  );
  if (setupDone) gateways.localUp = true;
  if (options) {
    await page.addInitScript((gateway) => {
      if (localStorage.getItem("gw.gateways") === null) localStorage.setItem("gw.gateways", JSON.stringify([gateway]));
      if (sessionStorage.getItem("gw.viewHistory.v1") === null) {
        sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "options" }], index: 0 }));
      }
    }, ATTIC);
  }
  await page.goto(`${origin}/`);
  return gateways;
}

/** @param {Page} page */
const wizard = (page) => page.getByTestId("setup-wizard");

/**
 * Waits for the agents step of `label`: its list, the rail's counts and the machine's skills.
 * @param {Page} page @param {string} label
 */
async function agentsStepShown(page, label) {
  await page.getByRole("heading", { name: `Agents on ${label}` }).waitFor({ timeout: 5000 });
  const step = wizard(page);
  await step.getByText("Scripted agent", { exact: true }).first().waitFor({ timeout: 5000 });
  // What is not installed yet waits behind its toggle, with an Install button each.
  await step.getByRole("button", { name: /^Available to install/ }).click({ timeout: 5000 });
  const absent = step.getByRole("listitem").filter({ hasText: "Absent agent" });
  await absent.getByRole("button", { name: "Install" }).waitFor({ timeout: 5000 });
  await step.getByTestId("every-agent").getByText("review").waitFor({ timeout: 5000 });
  await page.waitForFunction(
    (version) => document.querySelector('[data-step="Connect"]')?.textContent?.includes(`gateway ${version}`) === true,
    GATEWAY_VERSION,
    { timeout: 5000 },
  );
  await page.waitForFunction(() => document.querySelector('[data-step="Agents"]')?.textContent?.includes("1 of 2 installed") === true, null, {
    timeout: 5000,
  });
}

/** The ways back from a wizard opened for one machine. @type {Record<string, (page: Page) => Promise<void>>} */
const BACK = {
  "its Close link": (page) => wizard(page).getByRole("button", { name: "Close", exact: true }).click({ timeout: 3000 }),
  "the Back shortcut": (page) => page.keyboard.press("Control+BracketLeft"),
};

const RERUN = [
  { name: "this computer", card: "#fleet-card-local", menu: "This machine options", label: "This machine", hostId: "local", back: "its Close link" },
  { name: "a paired machine", card: "#fleet-card-p2p\\:attic", menu: "Attic options", label: "Attic", hostId: ATTIC.id, back: "the Back shortcut" },
];

await runChecks(async ({ origin, check }) => {
  await check("a first start opens the wizard; this computer connects, its agents show, and Finish lands on a new chat for good", async (page) => {
    const gateways = await openApp(page, origin, { setupDone: false });
    await page.getByRole("heading", { name: "Where should your agents run?" }).waitFor({ timeout: 5000 });
    assertEqual(await page.getByTestId("setup-status").innerText(), "Choose a machine to begin", "the footer before a choice");
    assertEqual(await wizard(page).getByRole("button", { name: "Close", exact: true }).count(), 0, "nothing to close to at a first start");
    assertEqual(await page.locator("[data-new-chat]").count(), 0, "the main window waits");

    // The hello carries the app's version once the shell has told it.
    const asked = () => /** @type {any[]} */ (/** @type {any} */ (window).__KEST_DOUBLE__.calls).some((c) => c.cmd === "plugin:app|version");
    await page.waitForFunction(asked, null, { timeout: 5000 });
    await drawn(page);
    const mark = gateways.requests.length;
    await page.getByRole("button", { name: "Use this machine" }).click({ timeout: 3000 });
    await agentsStepShown(page, "This machine");
    await page.locator('[data-testid="setup-machine-dot"][data-state="up"]').waitFor({ timeout: 5000 });
    const since = gateways.requests.slice(mark);
    const connect = since.findIndex((r) => r.cmd === "host_connect");
    const hello = since.findIndex((r) => r.method === "hello");
    assert(connect >= 0 && connect < hello, `the wizard has the shell connect this computer, then says hello: ${JSON.stringify(since.slice(0, 4))}`);
    assertEqual(gateways.sent("local", "hello").at(-1), { protocol: 1, client_version: APP_VERSION }, "the hello");

    // The rail's later steps take a pointer's click, and switch the step.
    await page.locator('[data-step="Credentials"]').getByRole("button").click({ timeout: 3000 });
    await page.getByRole("heading", { name: "This machine is signed in" }).waitFor({ timeout: 5000 });
    await page.locator('[data-step="Agents"]').getByRole("button").click({ timeout: 3000 });
    await page.getByRole("heading", { name: "Agents on This machine" }).waitFor({ timeout: 5000 });

    // Enabled once the agent list is known: one installed agent is signed in.
    await page.getByRole("button", { name: "Finish setup" }).click({ timeout: 5000 });
    await page.locator("[data-new-chat]").waitFor({ timeout: 5000 });
    await wizard(page).waitFor({ state: "detached", timeout: 5000 });
    assertEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("gw.onboarded") ?? "null")), true, "setup is remembered as done");

    await page.reload();
    await page.locator("[data-new-chat]").waitFor({ timeout: 5000 });
    await drawn(page);
    assertEqual(await wizard(page).count(), 0, "the wizard after a reload");
  });

  await check("a gateway on this computer that does not answer shows why in a sentence, and Retry starts it again", async (page) => {
    // Neither the page's own connect at start nor the wizard's brings it up; the next one does.
    const gateways = await openApp(page, origin, { setupDone: false, startsOnConnect: 3 });
    const connects = () => gateways.requests.filter((r) => r.cmd === "host_connect").length;
    await page.getByRole("button", { name: "Use this machine" }).click({ timeout: 5000 });
    await page.getByRole("heading", { name: "Couldn't reach This machine" }).waitFor({ timeout: 5000 });
    await wizard(page).getByText("This machine is not connected.", { exact: true }).waitFor({ timeout: 5000 });
    await wizard(page).getByText("/opt/kestrane/gw service install", { exact: true }).waitFor({ timeout: 5000 });
    assertEqual(await page.getByTestId("setup-status").innerText(), "Couldn't connect", "the footer");
    await page.locator('[data-testid="setup-machine-dot"][data-state="error"]').waitFor({ timeout: 5000 });

    const before = connects();
    await page.getByRole("button", { name: "Retry", exact: true }).click({ timeout: 3000 });
    await agentsStepShown(page, "This machine");
    assertEqual(connects(), before + 1, "Retry asked the shell to start it again");
  });

  for (const row of RERUN) {
    await check(`setup run again for ${row.name} from Options › Machines stays on it, and ${row.back} returns`, async (page) => {
      const gateways = await openApp(page, origin, { setupDone: true, options: true });
      await page.getByRole("tab", { name: "Machines" }).click({ timeout: 5000 });
      const card = page.locator(row.card);
      await card.waitFor({ timeout: 5000 });
      await card.getByRole("button", { name: row.menu }).click({ timeout: 3000 });
      await page.getByRole("menuitem", { name: "Run setup again" }).click({ timeout: 3000 });

      await wizard(page).waitFor({ timeout: 5000 });
      await agentsStepShown(page, row.label);
      assertEqual(gateways.sent(row.hostId, "hello").length > 0, true, `a hello to ${row.hostId}`);
      // Locked to the machine: the rail does not offer to choose another.
      const choose = page.locator('[data-step="Choose a machine"]');
      assertEqual(await choose.getByRole("button").count(), 0, "the choice is not a button");
      assert((await choose.innerText()).includes(row.label), "the rail names the machine");
      assert((await page.locator("header").innerText()).includes(row.label), "the header names the machine");

      await BACK[row.back](page);
      await wizard(page).waitFor({ state: "detached", timeout: 5000 });
      // Options opens again as it opens anew: on the tab of the last request, else General.
      await page.getByRole("tablist", { name: "Options sections" }).waitFor({ timeout: 5000 });
      await page.getByRole("tab", { name: "Machines" }).click({ timeout: 3000 });
      await card.waitFor({ timeout: 5000 });
    });
  }

  await check("finishing the setup of a paired machine opens a new chat on that machine", async (page) => {
    await openApp(page, origin, { setupDone: true, options: true });
    await page.getByRole("tab", { name: "Machines" }).click({ timeout: 5000 });
    const card = page.locator("#fleet-card-p2p\\:attic");
    await card.waitFor({ timeout: 5000 });
    await card.getByRole("button", { name: "Attic options" }).click({ timeout: 3000 });
    await page.getByRole("menuitem", { name: "Run setup again" }).click({ timeout: 3000 });
    await agentsStepShown(page, "Attic");

    await page.getByRole("button", { name: "Finish setup" }).click({ timeout: 5000 });
    await page.locator("[data-new-chat]").waitFor({ timeout: 5000 });
    await page.getByRole("button", { name: "Machine: Attic" }).waitFor({ timeout: 5000 });
  });
});
