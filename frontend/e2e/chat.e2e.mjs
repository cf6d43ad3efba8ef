// @ts-check
// The chat screen in Chromium against a stand-in of the native shell whose gateway requests are
// answered by a small scripted gateway in this file: sending and the streamed answer, a failed
// send and the draft it leaves, steering, approval cards, the "#" picker's Linear card, find in
// chat, the model picker and undoing a turn. Build the page first (KEST_E2E_DIST points at the build).
//
//   KEST_E2E_DIST=/tmp/dist-chat node e2e/chat.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { assert, assertEqual, runChecks } from "./harness.mjs";
import { quietAnswer } from "./tables.mjs";

/** @typedef {import("playwright-core").Page} Page */

const SESSION = "s-1";
const AGENT = { id: "scripted", display_name: "Scripted agent", icon_light: null, icon_dark: null };

const baseCapabilities = () => ({
  steer: true,
  rewind: false,
  fork: false,
  persist_rules: false,
  cancel_turn: true,
  set_model: false,
  model_options: [],
  set_effort: false,
  efforts: [],
  set_goal: false,
  commands: [],
  commands_between_turns: false,
});

const wait = (/** @type {number} */ ms) => new Promise((done) => setTimeout(done, ms));

/**
 * A gateway with one chat: it answers the page's methods, records them, and streams events into
 * the page's channel on the test's behalf.
 */
class ScriptedGateway {
  /** @param {Page} page @param {{ capabilities?: Record<string, unknown>, items?: unknown[], record?: Record<string, unknown> }} [options] */
  constructor(page, options = {}) {
    this.page = page;
    /** @type {Array<{ method: string, params: any }>} */
    this.requests = [];
    this.capabilities = { ...baseCapabilities(), ...(options.capabilities ?? {}) };
    this.items = options.items ?? [];
    this.seq = 0;
    this.state = "idle";
    /** @type {string | null} */
    this.subscription = null;
    this.snapshots = 0;
    /** @type {Map<string, Array<{ error: unknown }>>} */
    this.failures = new Map();
    /** @type {((method: string, params: any) => void) | null} */
    this.onRequest = null;
    // A turn that streams its answer and then waits for the test to finish it.
    this.holdTurn = false;
    this.record = {
      id: SESSION,
      workspace_path: "/home/me/project",
      agent_info: AGENT,
      created_at_ms: Date.now() - 60_000,
      state: "idle",
      title: "Scripted chat",
      last_seq: 0,
      approval_mode: "ask",
      ...(options.record ?? {}),
    };
  }

  /** The next `count` requests of `method` fail with `error`. */
  failNext(/** @type {string} */ method, /** @type {unknown} */ error, count = 1) {
    this.failures.set(method, Array.from({ length: count }, () => ({ error })));
  }

  /** @param {string} method @returns {any[]} */
  sent(method) {
    return this.requests.filter((r) => r.method === method).map((r) => r.params);
  }

  /** Resolves once a request of `method` has arrived. */
  async waitFor(/** @type {string} */ method, timeout = 5000) {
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
    this.onRequest?.(method, params);
    const failure = this.failures.get(method)?.shift();
    if (failure !== undefined) return failure;
    switch (method) {
      case "session.list":
        if (params.since_version === 1) {
          await wait(2000);
          return { result: { list_version: 1, unchanged: true } };
        }
        return { result: { sessions: [{ ...this.record, state: this.state }], list_version: 1 } };
      case "session.get":
        return { result: { session: { ...this.record, state: this.state } } };
      case "capabilities.get":
        return { result: { capabilities: this.capabilities } };
      case "agents.list":
        return { result: { agents: [AGENT], default_agent_id: AGENT.id } };
      case "session.attach":
        if (params.level === "full") {
          this.subscription = params.subscription_id;
          setTimeout(() => void this.snapshot(), 20);
        }
        return { result: { subscription_id: params.subscription_id } };
      case "session.prompt":
        setTimeout(() => void this.turn(params.content), 30);
        return { result: { turn_id: `t-${this.seq + 1}` } };
      case "session.steer":
      case "session.detach":
        return { result: { detached: true } };
      case "session.set_last_seen":
      case "session.set_model":
      case "session.set_effort":
      case "session.rewind":
      case "session.interrupt":
        return { result: {} };
      case "approval.respond":
        setTimeout(() => void this.emit([{ type: "approval_resolved", approval_id: params.approval_id, decision_summary: "allowed once" }]), 20);
        return { result: {} };
      case "approval.pending":
        return { result: { pending: [] } };
      default:
        return quietAnswer(method, params);
    }
  }

  async push(/** @type {unknown[]} */ items) {
    // A turn may still be streaming when its check has ended and closed the page.
    if (this.page.isClosed()) return;
    await this.page.evaluate((batch) => {
      const double = /** @type {any} */ (window).__KEST_DOUBLE__;
      const call = [...double.calls].reverse().find((/** @type {any} */ c) => c.cmd === "gw_events_register");
      const match = /^__CHANNEL__:(\d+)$/.exec(String(call?.args?.channel));
      if (match) double.push(Number(match[1]), batch);
    }, items).catch(() => {});
  }

  /** Resolves once the first snapshot has reached the page. */
  async snapshotDelivered(timeout = 5000) {
    const until = Date.now() + timeout;
    while (Date.now() < until) {
      if (this.snapshots > 0) return;
      await wait(25);
    }
    throw new Error("no snapshot was delivered");
  }

  async snapshot() {
    await this.push([
      gatewayEvent("local", "snapshot", {
        subscription_id: this.subscription,
        event_seq: this.seq,
        session: { items: this.items, pending: [], messages: [], items_before: 0, meta: { ...this.record, state: this.state } },
      }),
    ]);
    this.snapshots += 1;
  }

  /** Sends session events in order, each with the next sequence number. */
  async emit(/** @type {Record<string, unknown>[]} */ payloads) {
    const items = payloads.map((payload) => {
      this.seq += 1;
      return gatewayEvent("local", "event", { subscription_id: this.subscription, seq: this.seq, event: { seq: this.seq, at_ms: Date.now(), payload } });
    });
    await this.push(items);
  }

  /** A turn: the prompt as a user message, then an answer streamed in pieces. */
  async turn(/** @type {unknown} */ content) {
    const turn = `t-${this.seq + 1}`;
    this.state = "running";
    await this.emit([
      { type: "state_changed", state: "running" },
      { type: "turn_started", turn },
      { type: "item_started", item_id: `u-${turn}`, turn, payload: { type: "user_message", content } },
      { type: "item_completed", item_id: `u-${turn}`, turn, payload: { type: "user_message", content } },
      { type: "item_started", item_id: `a-${turn}`, turn, payload: { type: "agent_message", content: [{ type: "text", text: "" }] } },
    ]);
    for (const piece of ["The answer ", "streams in ", "pieces."]) {
      await wait(60);
      await this.emit([{ type: "item_delta", item_id: `a-${turn}`, delta: { type: "text", text: piece } }]);
    }
    if (this.holdTurn) return;
    await this.finish(turn);
  }

  async finish(/** @type {string} */ turn) {
    await this.emit([
      { type: "item_completed", item_id: `a-${turn}`, turn, payload: { type: "agent_message", content: [{ type: "text", text: "The answer streams in pieces." }] } },
      { type: "turn_completed", turn, usage: { input_tokens: 3, output_tokens: 5 } },
      { type: "state_changed", state: "idle" },
    ]);
    this.state = "idle";
  }
}

/**
 * Opens the chat in a page whose shell double hands every gateway request to `gateway`.
 * `commands` adds shell answers of its own.
 * @param {Page} page @param {string} origin @param {{ capabilities?: Record<string, unknown>, items?: unknown[], record?: Record<string, unknown>, commands?: import("./bridge-double.mjs").AnswerTable }} [options]
 */
async function openChat(page, origin, options = {}) {
  const gateway = new ScriptedGateway(page, options);
  await page.exposeFunction("__kestGateway", (/** @type {string} */ cmd, /** @type {any} */ args) => gateway.answer(cmd, args));
  const shell = await installBridgeDouble(page, {
    ...(options.commands ?? {}),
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
  await page.locator(`main[data-chat="local/${SESSION}"]`).waitFor({ timeout: 5000 });
  await gateway.waitFor("session.attach");
  // Events sent from here on come after the snapshot, as a gateway sends them.
  await gateway.snapshotDelivered();
  return { gateway, shell };
}

/** @param {Page} page */
const composer = (page) => page.getByRole("textbox", { name: "Message" });

/** @param {Page} page @param {string} text */
async function send(page, text) {
  await composer(page).fill(text);
  await composer(page).press("Enter");
}

const userItem = (/** @type {string} */ id, /** @type {string} */ text) => ({
  item_id: id,
  payload: { type: "user_message", content: [{ type: "text", text }] },
  streaming: false,
  started_at_ms: Date.now() - 50_000,
  ended_at_ms: Date.now() - 50_000,
});
const agentItem = (/** @type {string} */ id, /** @type {string} */ text) => ({
  item_id: id,
  payload: { type: "agent_message", content: [{ type: "text", text }] },
  streaming: false,
  started_at_ms: Date.now() - 49_000,
  ended_at_ms: Date.now() - 48_000,
});

await runChecks(async ({ origin, check }) => {
  await check("a prompt shows as pending, marks the chat running, and the answer streams in", async (page) => {
    const { gateway } = await openChat(page, origin, { items: [userItem("u0", "Hello there"), agentItem("a0", "Hello, how can I help?")] });
    await page.getByText("Hello, how can I help?").waitFor({ timeout: 5000 });
    /** @type {string | null} */
    let stateAtPrompt = null;
    gateway.onRequest = (method) => {
      if (method === "session.prompt") stateAtPrompt = "sent";
    };
    await send(page, "Please look at the build");
    // The message shows at once, before the gateway reports it.
    await page.locator('[data-row-kind="user"]').filter({ hasText: "Please look at the build" }).waitFor({ timeout: 3000 });
    assertEqual(await composer(page).inputValue(), "", "the composer after sending");
    const [prompt] = await gateway.waitFor("session.prompt");
    assertEqual(prompt, { session_id: SESSION, content: [{ type: "text", text: "Please look at the build" }] }, "the prompt request");
    assertEqual(stateAtPrompt, "sent", "the prompt was sent");
    await page.locator(`main[data-session-state="running"]`).waitFor({ timeout: 3000 });
    await page.getByText("The answer streams in pieces.").waitFor({ timeout: 5000 });
    await page.locator(`main[data-session-state="idle"]`).waitFor({ timeout: 5000 });
    // The pending copy gave way to the real message.
    assertEqual(await page.locator('[data-row-kind="user"]').filter({ hasText: "Please look at the build" }).count(), 1, "rows of the sent message");
  });

  await check("a failed send puts the text back with the error above the composer, and the draft survives a reload", async (page) => {
    const { gateway } = await openChat(page, origin);
    gateway.failNext("session.prompt", { type: "rpc", code: -32000, message: "the agent is not installed" });
    await send(page, "This will not go through");
    await page.locator("[data-prompt-error]").getByText("the agent is not installed").waitFor({ timeout: 3000 });
    assertEqual(await composer(page).inputValue(), "This will not go through", "the composer after the failure");
    assertEqual(await page.locator('[data-row-kind="user"]').count(), 0, "no pending message stays");
    await composer(page).press("End");
    await composer(page).type(" today");
    // Stored a moment after the last key, not only when the page is left.
    await page.waitForFunction(() => (localStorage.getItem("hgw.composer.drafts.v1") ?? "").includes("through today"), null, { timeout: 5000 });
    await page.reload();
    await page.locator(`main[data-chat="local/${SESSION}"]`).waitFor({ timeout: 5000 });
    assertEqual(await composer(page).inputValue(), "This will not go through today", "the draft after a reload");
  });

  await check("while a turn runs the composer steers the agent", async (page) => {
    const { gateway } = await openChat(page, origin);
    gateway.holdTurn = true;
    await send(page, "Start working");
    await page.locator(`main[data-session-state="running"]`).waitFor({ timeout: 3000 });
    await page.waitForFunction(() => document.querySelector('[data-composer-mode="steering"]') !== null, null, { timeout: 3000 });
    assertEqual(await composer(page).getAttribute("placeholder"), "Steer Scripted agent…", "the placeholder");
    await send(page, "Also check the tests");
    const [steer] = await gateway.waitFor("session.steer");
    assertEqual(steer, { session_id: SESSION, text: "Also check the tests", file_references: [] }, "the steer request");
    assertEqual(gateway.sent("session.prompt").length, 1, "prompts sent");
    await gateway.finish("t-1");
  });

  await check("Stop interrupts the turn after a steer was refused", async (page) => {
    const { gateway } = await openChat(page, origin);
    gateway.holdTurn = true;
    await send(page, "Start working");
    await page.waitForFunction(() => document.querySelector('[data-composer-mode="steering"]') !== null, null, { timeout: 3000 });
    gateway.failNext("session.steer", { type: "rpc", code: -32000, message: "the turn is finishing" });
    await send(page, "Also check the tests");
    await page.locator("[data-prompt-error]").getByText("the turn is finishing").waitFor({ timeout: 3000 });
    await page.getByRole("button", { name: "Stop" }).click();
    const [interrupt] = await gateway.waitFor("session.interrupt");
    assertEqual(interrupt, { session_id: SESSION }, "the interrupt request");
    await gateway.finish("t-1");
  });

  await check("an approval card shows the command as allowed, survives a failed answer and turns resolved", async (page) => {
    const { gateway } = await openChat(page, origin);
    await gateway.emit([
      { type: "state_changed", state: "requires_action" },
      {
        type: "approval_requested",
        request: { id: "ap-1", subject: { type: "command", argv: ["rm", "-rf", "old builds"], cwd: "/home/me/project" }, reason: "Cleaning up", suggestions: [] },
      },
    ]);
    const card = page.getByRole("region", { name: "Approval requested" });
    await card.waitFor({ timeout: 3000 });
    await card.getByText("rm -rf 'old builds'").waitFor();
    await page.getByRole("button", { name: "Ask for approval" }).click();
    await page.locator('[role="menu"][aria-label="Approval mode"]').getByText("1 approval waiting in the chat.").waitFor({ timeout: 3000 });
    await page.keyboard.press("Escape");

    gateway.failNext("approval.respond", { type: "rpc", code: -32000, message: "approval expired" });
    await card.getByRole("button", { name: "Allow once" }).click();
    await card.getByRole("alert").getByText("approval expired").waitFor({ timeout: 3000 });
    assert(await card.getByRole("button", { name: "Allow once" }).isEnabled(), "the buttons are usable again");

    await card.getByRole("button", { name: "Allow once" }).click();
    // Resolved, it needs nobody any more: it folds into the activity line with its decision.
    await card.waitFor({ state: "detached", timeout: 3000 });
    await page.locator('[data-row-kind="activity"]').getByText(/allowed once/).waitFor({ timeout: 3000 });
    assertEqual(
      gateway.sent("approval.respond").map((p) => p.decision),
      [
        { type: "allow", scope: { type: "once" } },
        { type: "allow", scope: { type: "once" } },
      ],
      "the decisions sent",
    );
  });

  await check("a proposed edit reads as proposed while it waits, and as not applied after Deny", async (page) => {
    const { gateway } = await openChat(page, origin, { capabilities: { rewind: true } });
    const diff = { unified: "--- /dev/null\n+++ b/notes.md\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n", synthetic_hunks: false };
    const change = (/** @type {boolean} */ applied) => ({ type: "file_change", path: "notes.md", applied, diff });
    await gateway.emit([
      { type: "state_changed", state: "running" },
      { type: "turn_started", turn: "t1" },
      { type: "item_started", item_id: "f1", turn: "t1", payload: change(false) },
      { type: "state_changed", state: "requires_action" },
      { type: "approval_requested", request: { id: "ap-1", subject: { type: "file_write", path: "notes.md", diff }, reason: "The prompt asked for an edit.", suggestions: [] } },
    ]);
    const heading = page.locator("[data-edits-heading]");
    await heading.getByText("Proposed edit to 1 file").waitFor({ timeout: 5000 });
    const card = page.getByRole("region", { name: "Approval requested" });
    await card.getByRole("button", { name: "Deny" }).click();
    const [respond] = await gateway.waitFor("approval.respond");
    assertEqual(respond.decision, { type: "deny" }, "the decision sent");
    await gateway.emit([
      { type: "state_changed", state: "running" },
      { type: "item_completed", item_id: "f1", turn: "t1", payload: change(false) },
      { type: "turn_completed", turn: "t1" },
      { type: "state_changed", state: "idle" },
    ]);
    await heading.getByText("Edit not applied to 1 file").waitFor({ timeout: 5000 });
    assertEqual(await page.locator("[data-edits-block]").getByRole("button", { name: "Undo" }).count(), 0, "Undo on an edit never made");
  });

  await check("the \"#\" picker's Linear card takes a key typed into its field, and the picker stays in the window", async (page) => {
    const connected = { connected: true, user_name: "Ana", org_name: "Acme" };
    // As the native side keeps it: not connected until a key was taken.
    let keyTaken = false;
    await page.exposeFunction("__kestLinearStatus", () => ({ result: keyTaken ? connected : { connected: false, user_name: null, org_name: null } }));
    await page.exposeFunction("__kestLinearConnect", () => {
      keyTaken = true;
      return { result: connected };
    });
    const { shell } = await openChat(page, origin, {
      commands: {
        linear_status: { delegate: "__kestLinearStatus" },
        linear_connect: { delegate: "__kestLinearConnect" },
        linear_issues: { result: [] },
      },
    });
    await composer(page).fill("look at #");
    const picker = page.locator("[data-issue-picker]");
    const field = picker.getByRole("textbox", { name: "Linear API key" });
    await field.waitFor({ timeout: 5000 });
    // A real click moves the focus out of the text area: the picker must stay under the pointer.
    await field.click();
    await page.keyboard.type("lin_api_tour");
    assertEqual(await field.inputValue(), "lin_api_tour", "the key typed into the field");
    const box = await picker.boundingBox();
    const viewport = page.viewportSize();
    assert(box !== null && viewport !== null && box.y >= 0 && box.y + box.height <= viewport.height, `the picker inside the window: ${JSON.stringify(box)}`);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => /** @type {any} */ (window).__KEST_DOUBLE__.calls.some((/** @type {any} */ c) => c.cmd === "linear_connect"), null, { timeout: 5000 });
    assertEqual((await shell.calls("linear_connect")).map((c) => c.args), [{ key: "lin_api_tour" }], "the key sent");
    // Connected, the card gives way to the issue list, and the focus is back in the text area.
    await field.waitFor({ state: "detached", timeout: 5000 });
    await picker.getByRole("listbox", { name: "Issues" }).waitFor({ timeout: 5000 });
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Message", null, { timeout: 5000 });
    // Leaving both closes it.
    await page.keyboard.press("Escape");
    await picker.waitFor({ state: "detached", timeout: 5000 });
  });

  await check("an edits block offers Review of the chat's branch and opens a file's diff", async (page) => {
    const { gateway } = await openChat(page, origin, { record: { branch: "fix-login" } });
    const diff = { unified: "--- /dev/null\n+++ b/src/login.ts\n@@ -0,0 +1,2 @@\n+export const a = 1;\n+export const b = 2;\n", synthetic_hunks: false };
    await gateway.emit([
      { type: "turn_started", turn: "t1" },
      { type: "item_completed", item_id: "f1", turn: "t1", payload: { type: "file_change", path: "src/login.ts", applied: true, diff } },
      { type: "turn_completed", turn: "t1" },
    ]);
    const block = page.locator("[data-edits-block]");
    await block.getByRole("button", { name: "Review" }).waitFor({ timeout: 5000 });
    await block.getByRole("button", { name: /login\.ts/ }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("export const b = 2;").waitFor({ timeout: 5000 });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout: 3000 });
  });

  await check("find in chat counts matches across the transcript and steps through them", async (page) => {
    const items = [
      userItem("u1", "Where is the deploy script?"),
      agentItem("a1", "The deploy script lives in scripts/deploy.sh; deploy runs it."),
      userItem("u2", "Thanks, nothing else."),
    ];
    await openChat(page, origin, { items });
    await page.getByText("Thanks, nothing else.").waitFor({ timeout: 5000 });
    await page.keyboard.press("Control+f");
    const input = page.getByRole("textbox", { name: "Find in chat" });
    await input.waitFor({ timeout: 3000 });
    await input.fill("DEPLOY");
    const counter = page.getByRole("search").locator("[aria-live]");
    await page.waitForFunction(() => document.querySelector('[role="search"] [aria-live]')?.textContent === "1 of 4", null, { timeout: 3000 });
    await page.locator("[data-search-current]").filter({ hasText: "Where is the deploy script?" }).waitFor({ timeout: 3000 });
    await input.press("Enter");
    assertEqual(await counter.innerText(), "2 of 4", "after Enter");
    await page.locator("[data-search-current]").filter({ hasText: "lives in scripts" }).waitFor({ timeout: 3000 });
    await input.press("Shift+Enter");
    await input.press("Shift+Enter");
    assertEqual(await counter.innerText(), "4 of 4", "Previous wraps around");
    await input.fill("   ");
    assertEqual(await counter.innerText(), "0 of 0", "a blank query");
    // The highlight of the current match, where the browser has CSS highlights.
    await input.fill("nothing else");
    await page.waitForFunction(() => {
      const registry = /** @type {any} */ (globalThis).CSS?.highlights;
      return registry === undefined || registry.has("transcript-find");
    }, null, { timeout: 3000 });
    await input.press("Escape");
    await input.waitFor({ state: "detached", timeout: 3000 });
  });

  await check("the model picker applies a choice and shows the error of a refused one", async (page) => {
    const { gateway } = await openChat(page, origin, {
      capabilities: {
        set_model: true,
        model_options: [
          { value: "fast-1", label: "Fast", provider: "Acme", default_effort: "low" },
          { value: "deep-2", label: "Deep", provider: "Acme", default_effort: null },
        ],
        set_effort: true,
        efforts: ["low", "high"],
      },
    });
    const trigger = page.getByRole("button", { name: "Model and effort" });
    await trigger.click();
    await page.getByRole("menuitem", { name: /Model/ }).click();
    await page.getByRole("textbox", { name: "Search models" }).fill("fast");
    await page.getByRole("textbox", { name: "Search models" }).press("Enter");
    const [first] = await gateway.waitFor("session.set_model");
    assertEqual(first, { session_id: SESSION, model: "fast-1" }, "the model request");
    await page.waitForFunction(() => document.querySelector('[aria-label="Model and effort"]')?.textContent?.includes("Fast"), null, { timeout: 3000 });
    assert((await trigger.innerText()).includes("Low"), `the effort follows the model (${await trigger.innerText()})`);

    gateway.failNext("session.set_model", { type: "rpc", code: -32000, message: "model not available" });
    await trigger.click();
    await page.getByRole("menuitem", { name: /Model/ }).click();
    await page.getByRole("menuitemradio", { name: "Deep" }).click();
    await page.locator("[data-prompt-error]").getByText("model not available").waitFor({ timeout: 3000 });
    assert(!(await trigger.innerText()).includes("Deep"), "the picker returns to the reported model");
  });

  await check("undoing a turn asks first, names the later turns it drops, and sends the rewind", async (page) => {
    const change = (/** @type {string} */ id, /** @type {string} */ path) => ({
      item_id: id,
      payload: { type: "file_change", path, applied: true, diff: { unified: `--- /dev/null\n+++ b/${path}\n@@ -0,0 +1,1 @@\n+x\n`, synthetic_hunks: false } },
      streaming: false,
      started_at_ms: Date.now() - 40_000,
      ended_at_ms: Date.now() - 39_000,
    });
    const items = [userItem("u1", "first"), change("f1", "a.txt"), agentItem("a1", "done one"), userItem("u2", "second"), change("f2", "b.txt"), agentItem("a2", "done two")];
    // Snapshots carry no turn ids; the items of this transcript get them from their events instead.
    const { gateway } = await openChat(page, origin, { capabilities: { rewind: true }, items: [] });
    const turnEvents = (/** @type {any} */ item, /** @type {string} */ turn) => [
      { type: "item_started", item_id: item.item_id, turn, payload: item.payload },
      { type: "item_completed", item_id: item.item_id, turn, payload: item.payload },
    ];
    await gateway.emit([
      { type: "turn_started", turn: "t1" },
      ...turnEvents(items[0], "t1"),
      ...turnEvents(items[1], "t1"),
      ...turnEvents(items[2], "t1"),
      { type: "turn_completed", turn: "t1" },
      { type: "turn_started", turn: "t2" },
      ...turnEvents(items[3], "t2"),
      ...turnEvents(items[4], "t2"),
      ...turnEvents(items[5], "t2"),
      { type: "turn_completed", turn: "t2" },
    ]);
    const undo = page.locator('[data-edits-block]').first().getByRole("button", { name: "Undo" });
    await undo.waitFor({ timeout: 5000 });
    await undo.click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Files go back to before this turn. The edits of 1 later turn are undone too.").waitFor({ timeout: 3000 });
    await dialog.getByRole("button", { name: "Undo" }).click();
    const [rewind] = await gateway.waitFor("session.rewind");
    assertEqual(rewind, { session_id: SESSION, to: "t1" }, "the rewind request");
    await page.locator('[data-edits-block]').first().getByRole("button", { name: "Undone" }).waitFor({ timeout: 3000 });
  });
});
