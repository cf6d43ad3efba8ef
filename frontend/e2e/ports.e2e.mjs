// @ts-check
// Port forwarding and the preview in Chromium against a stand-in of the native shell: an agent's
// dev server on a paired machine is forwarded automatically, announced, listed in the chat's Ports
// section, and shown in the preview pane beside the transcript, whose rectangle the native preview
// follows. Build the page first (KEST_E2E_DIST points at the build).
//
//   KEST_E2E_DIST=/tmp/dist-ports node e2e/ports.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { assert, assertEqual, runChecks } from "./harness.mjs";
import { quietAnswer } from "./tables.mjs";

/** @typedef {import("playwright-core").Page} Page */

const HOST = "p2p:dev";
const SESSION = "s-1";
const AGENT = { id: "scripted", display_name: "Scripted agent", icon_light: null, icon_dark: null };
const DEV_SERVER = {
  port: 5173,
  reachable: true,
  kind: "agent",
  ignored: false,
  pid: 4242,
  process: "node",
  command: "vite",
  cwd: "/home/me/project",
  addrs: ["127.0.0.1"],
  session_id: SESSION,
};

const wait = (/** @type {number} */ ms) => new Promise((done) => setTimeout(done, ms));

/** Polls `probe` until it returns a value other than undefined. */
async function until(/** @type {() => Promise<any>} */ probe, /** @type {string} */ what, timeout = 8000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const value = await probe();
    if (value !== undefined) return value;
    await wait(50);
  }
  throw new Error(`never happened: ${what}`);
}

/** A paired machine with one chat and one dev server, and the native forwarder beside it. */
class Machine {
  /** @param {Page} page */
  constructor(page) {
    this.page = page;
    /** @type {Array<{ cmd: string, args: any, at: number }>} */
    this.calls = [];
    /** A gateway that ignores `wait_ms` and answers `port.list` at once with a new revision. */
    this.eagerPorts = false;
    this.rev = 1;
    /** @type {Map<string, { id: string, host_id: string, remote: number, local: number }>} */
    this.forwards = new Map();
    this.record = { id: SESSION, workspace_path: "/home/me/project", agent_info: AGENT, created_at_ms: Date.now() - 60_000, state: "idle", title: "Dev server chat", last_seq: 0 };
  }

  /** @param {string} cmd @param {any} args */
  async answer(cmd, args) {
    this.calls.push({ cmd, args, at: Date.now() });
    switch (cmd) {
      case "gw_request":
        return this.gateway(args.method, args.params ?? {});
      case "ports_set_machines":
      case "ports_close":
        if (cmd === "ports_close") this.forwards.delete(args.id);
        return { result: null };
      case "ports_open": {
        const id = `fw-${this.forwards.size + 1}`;
        this.forwards.set(id, { id, host_id: args.hostId, remote: args.remote, local: args.local });
        return { result: { id, local: args.local } };
      }
      case "ports_list":
        return { result: [...this.forwards.values()].map((f) => ({ ...f, connections: 0, bytes_up: 0, bytes_down: 0, last_error: null })) };
      case "ports_holders":
        return { result: [] };
      default:
        return { error: `Command ${cmd} not found` };
    }
  }

  /** @param {string} method @param {any} params */
  async gateway(method, params) {
    switch (method) {
      case "session.list":
        if (params.since_version === 1) {
          await wait(2000);
          return { result: { list_version: 1, unchanged: true } };
        }
        return { result: { sessions: [this.record], list_version: 1 } };
      case "session.get":
        return { result: { session: this.record } };
      case "capabilities.get":
        return { result: { capabilities: { steer: false, commands: [] } } };
      case "agents.list":
        return { result: { agents: [AGENT], default_agent_id: AGENT.id } };
      case "session.attach":
        if (params.level === "full") {
          const subscription = params.subscription_id;
          setTimeout(() => void this.push([gatewayEvent(HOST, "snapshot", { subscription_id: subscription, event_seq: 0, session: { items: [], pending: [], messages: [], items_before: 0, meta: this.record } })]), 20);
        }
        return { result: { subscription_id: params.subscription_id } };
      case "session.detach":
        return { result: { detached: true } };
      case "session.set_last_seen":
        return { result: {} };
      case "session.checkouts":
        // The chat's folder is no git checkout.
        return { result: { checkouts: [] } };
      case "port.list":
        if (this.eagerPorts) return { result: { rev: ++this.rev, ports: [DEV_SERVER] } };
        // A long poll with no news answers after a while with the same revision.
        if (params.since !== undefined) await wait(1500);
        return { result: { rev: 1, ports: [DEV_SERVER] } };
      default:
        return quietAnswer(method, params);
    }
  }

  async push(/** @type {unknown[]} */ items) {
    if (this.page.isClosed()) return;
    await this.page
      .evaluate((batch) => {
        const double = /** @type {any} */ (window).__KEST_DOUBLE__;
        const call = [...double.calls].reverse().find((/** @type {any} */ c) => c.cmd === "gw_events_register");
        const match = /^__CHANNEL__:(\d+)$/.exec(String(call?.args?.channel));
        if (match) double.push(Number(match[1]), batch);
      }, items)
      .catch(() => {});
  }
}

/** @param {Page} page @param {string} origin */
async function openChat(page, origin, eagerPorts = false) {
  const machine = new Machine(page);
  machine.eagerPorts = eagerPorts;
  await page.exposeFunction("__kestMachine", (/** @type {string} */ cmd, /** @type {any} */ args) => machine.answer(cmd, args));
  const delegate = { delegate: "__kestMachine" };
  const shell = await installBridgeDouble(page, {
    host_list: { result: [LOCAL_HOST] },
    last_gateway_update_failure: { result: null },
    gw_connect_p2p: { result: null },
    gw_events_register: { result: null, push: { key: "channel", messages: [[gatewayEvent(HOST, "gateway.connected")]] } },
    gw_request: delegate,
    ports_set_machines: delegate,
    ports_open: delegate,
    ports_close: delegate,
    ports_list: delegate,
    ports_holders: delegate,
    preview_open: { result: null },
    preview_set_bounds: { result: null },
    preview_close: { result: null },
  });
  await page.addInitScript(
    ({ host, session }) => {
      if (sessionStorage.getItem("gw.viewHistory.v1") !== null) return;
      sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "chat", hostId: host, sessionId: session }], index: 0 }));
      localStorage.setItem("gw.gateways", JSON.stringify([{ id: host, label: "devbox", addr: "dev" }]));
      // Without the sidebar the chat is wide enough for its side panel to be docked.
      localStorage.setItem("gw.sidebarOpen", "false");
    },
    { host: HOST, session: SESSION },
  );
  await page.goto(`${origin}/`);
  await page.locator(`main[data-chat="${HOST}/${SESSION}"]`).waitFor({ timeout: 8000 });
  return { machine, shell };
}

/** The content area's box in the page, as the preview's rectangle. */
const areaBox = (/** @type {Page} */ page) =>
  page.evaluate(() => {
    const box = document.querySelector("[data-preview-area]")?.getBoundingClientRect();
    return box === undefined ? null : { x: box.left, y: box.top, width: box.width, height: box.height };
  });

await runChecks(async ({ origin, check }) => {
  await check("an agent's dev server is forwarded, announced, listed in the chat's Ports section and previewed beside it", async (page) => {
    const { machine, shell } = await openChat(page, origin);

    await page.getByText("localhost:5173 → devbox · vite").waitFor({ timeout: 8000 });
    const opens = machine.calls.filter((c) => c.cmd === "ports_open").map((c) => c.args);
    assertEqual(opens, [{ hostId: HOST, remote: 5173, local: 5173, fallback: true }], "the forwards opened");
    const told = machine.calls.filter((c) => c.cmd === "ports_set_machines").map((c) => c.args);
    assertEqual(told[0], { machines: [{ host_id: HOST, name: "devbox" }] }, "the forwarder's machines");

    const ports = page.getByRole("region", { name: "Ports" });
    await ports.waitFor({ timeout: 8000 });
    const row = ports.locator('[data-port-row="5173"]');
    await row.getByRole("button", { name: "localhost:5173" }).waitFor();
    assert((await row.textContent())?.includes("→ :5173"), "the row names the machine's port");

    await row.hover();
    await row.getByRole("button", { name: "Preview" }).click();
    const pane = page.getByRole("region", { name: "Preview" });
    await pane.waitFor();
    const opened = await until(async () => (await shell.calls("preview_open"))[0]?.args, "preview_open");
    assertEqual(opened.url, "http://localhost:5173", "the previewed address");
    assertEqual(opened.rect, await areaBox(page), "the preview's rectangle is the content area");

    // The window shrinks: the preview follows the pane's new rectangle.
    await page.setViewportSize({ width: 1000, height: 700 });
    const box = await until(async () => {
      const now = await areaBox(page);
      const last = (await shell.calls("preview_set_bounds")).at(-1)?.args?.rect;
      return last !== undefined && JSON.stringify(last) === JSON.stringify(now) && now?.height !== opened.rect.height ? now : undefined;
    }, "the bounds to follow the resize");
    assert(box.height < opened.rect.height, "the content area got shorter");

    await pane.getByRole("button", { name: "Close preview" }).click();
    await until(async () => ((await shell.calls("preview_close")).length > 0 ? true : undefined), "preview_close");
    assertEqual(await pane.count(), 0, "the pane is gone");
  });

  await check("a gateway that answers port.list at once is still asked about once a second", async (page) => {
    const { machine } = await openChat(page, origin, true);
    const asked = () => machine.calls.filter((c) => c.cmd === "gw_request" && c.args.method === "port.list");
    await until(async () => (asked().length >= 4 ? true : undefined), "four port.list requests", 30_000);
    // Over three gaps together, so that one request the busy page hands over late (which shortens
    // the gap after it by as much) does not read as a missed floor.
    const times = asked().map((c) => c.at);
    assert(times[3] - times[0] >= 2700, `four port.list requests came within ${times[3] - times[0]} ms`);
  });
});
