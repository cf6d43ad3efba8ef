// @ts-check
// Messages between chats in Chromium against a stand-in of the native shell whose gateway requests
// are answered by a small scripted gateway in this file: the delivery states of a chat's messages,
// Retry with the message's own request id, Check delivery, and resuming paused reception. The
// messages are those of tables.mjs, in the shapes the stand-in gateway sends. Build the page first
// (KEST_E2E_DIST points at the build).
//
//   KEST_E2E_DIST=/tmp/dist-collab node e2e/collab.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { assertEqual, runChecks } from "./harness.mjs";
import { COLLAB_EVENTS, deliveryReceipt, receptionChanged, quietAnswer } from "./tables.mjs";

/** @typedef {import("playwright-core").Page} Page */

const SESSION = "s-1";
const AGENT = { id: "scripted", display_name: "Scripted agent", icon_light: null, icon_dark: null };
const wait = (/** @type {number} */ ms) => new Promise((done) => setTimeout(done, ms));

/** A gateway with this chat and the one it writes to; it records requests and pushes events. */
class CollabGateway {
  /** @param {Page} page */
  constructor(page) {
    this.page = page;
    // The shell double, whose event channel this gateway feeds.
    /** @type {Awaited<ReturnType<typeof installBridgeDouble>> | undefined} */
    this.shell = undefined;
    /** @type {Array<{ method: string, params: any }>} */
    this.requests = [];
    this.seq = 0;
    /** @type {string | null} */
    this.subscription = null;
    this.snapshots = 0;
    /** @type {Record<string, unknown>} */
    this.statusAnswer = {};
    const now = Date.now();
    this.records = [
      { id: SESSION, workspace_path: "/home/me/project", agent_info: AGENT, created_at_ms: now - 60_000, state: "idle", title: "Scripted chat", last_seq: 0 },
      { id: "s-2", workspace_path: "/home/me/docs", agent_info: AGENT, created_at_ms: now - 50_000, state: "running", title: "Docs pass", last_seq: 0 },
    ];
    // What the stand-in keeps of a chat's messages for its snapshots.
    this.messages = Object.values(COLLAB_EVENTS).map((message, i) => ({ message, at_ms: now - 40_000 + i, after_items: 0 }));
  }

  /** @param {string} method @returns {any[]} */
  sent(method) {
    return this.requests.filter((r) => r.method === method).map((r) => r.params);
  }

  async waitFor(/** @type {string} */ method, timeout = 20_000) {
    const until = Date.now() + timeout;
    while (Date.now() < until) {
      if (this.sent(method).length > 0) return this.sent(method);
      await wait(25);
    }
    throw new Error(`no ${method} request arrived`);
  }

  /** @param {string} cmd @param {any} args */
  async answer(cmd, args) {
    if (cmd !== "gw_request") return { error: `Command ${cmd} not found` };
    const { method, params } = args;
    this.requests.push({ method, params });
    switch (method) {
      case "session.list":
        if (params.since_version === 1) {
          await wait(2000);
          return { result: { list_version: 1, unchanged: true } };
        }
        return { result: { sessions: this.records, list_version: 1 } };
      case "session.get":
        return { result: { session: this.records[0] } };
      case "capabilities.get":
        return { result: { capabilities: { steer: true, collab: true, commands: [] } } };
      case "agents.list":
        return { result: { agents: [AGENT], default_agent_id: AGENT.id } };
      case "session.attach":
        if (params.level === "full") {
          this.subscription = params.subscription_id;
          setTimeout(() => void this.snapshot(), 20);
        }
        return { result: { subscription_id: params.subscription_id } };
      case "collab.send":
        return { result: { message_id: "msg-retried" } };
      case "collab.message_status":
        return { result: this.statusAnswer };
      case "collab.set_reception":
        setTimeout(() => void this.emit([receptionChanged(params.paused === true)]), 20);
        return { result: { paused: params.paused === true } };
      case "session.detach":
        return { result: { detached: true } };
      case "session.set_last_seen":
        return { result: {} };
      default:
        return quietAnswer(method, params);
    }
  }

  async push(/** @type {unknown[]} */ items) {
    if (this.page.isClosed()) return;
    await this.shell?.pushTo("gw_events_register", "channel", items).catch(() => {});
  }

  async snapshot() {
    await this.push([
      gatewayEvent("local", "snapshot", {
        subscription_id: this.subscription,
        event_seq: this.seq,
        session: { items: [], pending: [], messages: this.messages, items_before: 0, meta: this.records[0] },
      }),
    ]);
    this.snapshots += 1;
  }

  async emit(/** @type {Record<string, unknown>[]} */ payloads) {
    const items = payloads.map((payload) => {
      this.seq += 1;
      return gatewayEvent("local", "event", { subscription_id: this.subscription, seq: this.seq, event: { seq: this.seq, at_ms: Date.now(), payload } });
    });
    await this.push(items);
  }
}

/** @param {Page} page @param {string} origin */
async function openChat(page, origin) {
  const gateway = new CollabGateway(page);
  await page.exposeFunction("__kestGateway", (/** @type {string} */ cmd, /** @type {any} */ args) => gateway.answer(cmd, args));
  gateway.shell = await installBridgeDouble(page, {
    host_list: { result: [LOCAL_HOST] },
    last_gateway_update_failure: { result: null },
    gw_events_register: { result: null, push: { key: "channel", messages: [[gatewayEvent("local", "gateway.connected")]] } },
    gw_request: { delegate: "__kestGateway" },
  });
  await page.addInitScript((session) => {
    if (sessionStorage.getItem("gw.viewHistory.v1") === null) {
      sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "chat", hostId: "local", sessionId: session }], index: 0 }));
    }
  }, SESSION);
  await page.goto(`${origin}/`);
  await page.locator(`main[data-chat="local/${SESSION}"]`).waitFor({ timeout: 20_000 });
  await gateway.waitFor("session.attach");
  return gateway;
}

/** @param {Page} page @param {string} text the message's text */
const messageRow = (page, text) => page.locator("[data-agent-message]").filter({ hasText: text });

await runChecks(async ({ origin, check }) => {
  await check("a chat's messages show their delivery, Retry sends the same request again, and a delivered receipt clears the line", async (page) => {
    const gateway = await openChat(page, origin);
    const failed = messageRow(page, "Can you rebase onto main?");
    await failed.locator("[data-delivery=failed]").getByText("Not delivered").waitFor({ timeout: 20_000 });
    await failed.getByText("the chat was deleted before the message reached it").waitFor({ timeout: 10_000 });
    await messageRow(page, "Hello from the scripted agent.").locator("[data-delivery=pending]").getByText("Waiting for this turn to finish").waitFor({ timeout: 10_000 });
    await messageRow(page, "Did this arrive?").locator("[data-delivery=uncertain]").getByText("Delivery unconfirmed").waitFor({ timeout: 10_000 });
    const received = messageRow(page, "The docs build again.");
    await received.getByRole("button", { name: "Reply to Docs pass" }).waitFor({ timeout: 10_000 });
    assertEqual(await received.locator("[data-delivery]").count(), 0, "delivery lines of a received message");
    assertEqual(await messageRow(page, "Hello from the scripted agent.").getByRole("button", { name: "Retry" }).count(), 0, "Retry of an agent's message");

    await failed.getByRole("button", { name: "Retry" }).click();
    const [retry] = await gateway.waitFor("collab.send");
    assertEqual(
      retry,
      { report: false, session_id: SESSION, to: "s-2", text: "Can you rebase onto main?", reply_to: null, request_id: "app-first", hops: 0 },
      "the retried message",
    );
    await gateway.emit([deliveryReceipt("msg-failed", "delivered", { request_id: "app-first" })]);
    await failed.locator("[data-delivery]").waitFor({ state: "detached", timeout: 10_000 });
  });

  await check("Check delivery asks the machine and shows its answer, and Resume lifts paused reception", async (page) => {
    const gateway = await openChat(page, origin);
    gateway.statusAnswer = { message_id: "msg-uncertain", state: "delivered" };
    const uncertain = messageRow(page, "Did this arrive?");
    await uncertain.getByRole("button", { name: "Check delivery" }).click();
    const [status] = await gateway.waitFor("collab.message_status");
    assertEqual(status, { session_id: SESSION, message_id: "msg-uncertain" }, "the status request");
    await uncertain.locator("[data-delivery]").waitFor({ state: "detached", timeout: 10_000 });
    await page.locator("[data-sonner-toast]").getByText("Delivered").waitFor({ timeout: 10_000 });

    const strip = page.locator("[data-reception-paused]");
    await strip.getByText("Reception paused").waitFor({ timeout: 10_000 });
    await strip.getByRole("button", { name: "Resume" }).click();
    const [reception] = await gateway.waitFor("collab.set_reception");
    assertEqual(reception, { session_id: SESSION, paused: false }, "the reception request");
    await strip.waitFor({ state: "detached", timeout: 10_000 });
  });
});
