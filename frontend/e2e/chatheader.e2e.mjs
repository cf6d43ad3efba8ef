// @ts-check
// The chat header and the chat column in Chromium against a stand-in of the native shell: the
// chat's linked issue with the live state its machine reports (the answer shaped as the stand-in
// gateway sends it), the review mark of the details' Changes after a turn made new changes, and
// the chat at narrow window widths, measured: nothing in the header or the
// details runs past its box, the pinned request hides what scrolls under it, and no control is
// offered that opens nothing. Build the page first (KEST_E2E_DIST points at the build).
//
//   KEST_E2E_DIST=/tmp/dist-chat node e2e/chatheader.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { assert, assertEqual, drawn, runChecks } from "./harness.mjs";
import { ISSUE_ANSWERS, quietAnswer, quietRows } from "./tables.mjs";

/** @typedef {import("playwright-core").Page} Page */

const SESSION = "s-1";
const FOLDER = "/home/me/project";
const AGENT = { id: "scripted", display_name: "Scripted agent", icon_light: null, icon_dark: null };
const ISSUE = { provider: "github", key: "#7", url: "https://github.com/acme/app/issues/7", title: "Ports vanish" };
const LONG_BASE = "origin/release/2026-winter-maintenance-branch";

const wait = (/** @type {number} */ ms) => new Promise((done) => setTimeout(done, ms));

/** Waits for `condition`, polled, for up to ten seconds. */
async function until(/** @type {() => boolean} */ condition, /** @type {string} */ what) {
  for (const end = Date.now() + 10_000; Date.now() < end; await wait(25)) if (condition()) return;
  throw new Error(`${what}: not within 10 s`);
}

/** @param {number} n */
const longText = (n) => Array.from({ length: n }, (_, i) => `Line ${i + 1} of a long answer about the ports that keep vanishing.`).join("\n\n");

const item = (/** @type {string} */ id, /** @type {string} */ type, /** @type {string} */ text, /** @type {number} */ at) => ({
  item_id: id,
  payload: { type, content: [{ type: "text", text }] },
  streaming: false,
  started_at_ms: at,
  ended_at_ms: at,
});

/** A chat tied to an issue, with a long request and a long answer so that the request pins. */
const ITEMS = [
  item("u1", "user_message", "Find out why the forwarded ports vanish after a reconnect, and fix it in the port forwarder with a test that shows the fault.", Date.now() - 60_000),
  item("a1", "agent_message", longText(60), Date.now() - 50_000),
];

/**
 * A gateway with one chat: it answers the page's methods and records them.
 */
class Gateway {
  /** @param {Page} page */
  constructor(page) {
    this.page = page;
    // The shell double, whose event channel this gateway feeds.
    /** @type {Awaited<ReturnType<typeof installBridgeDouble>> | undefined} */
    this.shell = undefined;
    /** @type {Array<{ method: string, params: any }>} */
    this.requests = [];
    this.subscription = null;
    // The chats' list version: a change of the record is listed from the next version on.
    this.version = 1;
    this.listed = 0;
    this.queue = [{ session_id: SESSION, change_seq: 3, reviewed_seq: 1 }];
    this.record = {
      id: SESSION,
      workspace_path: FOLDER,
      branch: "kest/7-ports-vanish-after-reconnect",
      agent_info: AGENT,
      created_at_ms: Date.now() - 60_000,
      state: "idle",
      title: "Find out why the forwarded ports vanish after a reconnect",
      last_seq: 0,
      issue: ISSUE,
      usage: { context_tokens: 45_000, context_window: 200_000 },
    };
  }

  /** The chat's record changed: listed from the next version on. */
  relist(/** @type {Record<string, unknown>} */ fields) {
    this.record = { ...this.record, ...fields };
    this.version += 1;
  }

  /** @param {string} method @returns {any[]} */
  sent(method) {
    return this.requests.filter((r) => r.method === method).map((r) => r.params);
  }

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
    switch (method) {
      case "session.list":
        if (params.since_version === this.version) {
          await wait(200);
          return { result: { list_version: this.version, unchanged: true } };
        }
        this.listed = this.version;
        return { result: { sessions: [this.record], list_version: this.version } };
      case "session.get":
        return { result: { session: this.record } };
      case "capabilities.get":
        return { result: { capabilities: { steer: false, rewind: false, fork: false, set_model: false, model_options: [], set_effort: false, efforts: [], set_goal: false, commands: [] } } };
      case "agents.list":
        return { result: { agents: [AGENT], default_agent_id: AGENT.id } };
      case "session.attach":
        if (params.level === "full") {
          this.subscription = params.subscription_id;
          setTimeout(() => void this.snapshot(), 20);
        }
        return { result: { subscription_id: params.subscription_id } };
      case "issue.get":
        // The stand-in answers the issue itself, read from `gh issue view`.
        return { result: ISSUE_ANSWERS.githubClosed };
      case "session.checkouts":
        return { result: { checkouts: [{ checkout: FOLDER, branch: this.record.branch, base_ref: LONG_BASE, is_worktree: false, dirty: true }] } };
      case "worktree.diff":
        return { result: { files: [{ path: "src/ports/forwarder.cpp", status: "M", unified: "@@ -1 +1 @@\n-a\n+b\n" }] } };
      case "session.set_reviewed":
        this.queue = this.queue.map((e) => (e.session_id === params.session_id ? { ...e, reviewed_seq: params.seq } : e));
        return { result: {} };
      case "review.queue":
        // Shaped as the stand-in gateway answers it.
        return { result: { sessions: this.queue } };
      default:
        return quietAnswer(method, params);
    }
  }

  async snapshot() {
    if (this.page.isClosed()) return;
    const batch = [
      gatewayEvent("local", "snapshot", {
        subscription_id: this.subscription,
        event_seq: 0,
        session: { items: ITEMS, pending: [], messages: [], items_before: 0, meta: this.record },
      }),
    ];
    await this.shell?.pushTo("gw_events_register", "channel", batch).catch(() => {});
  }
}

/**
 * Opens the chat; `sidebarOpen` is the stored sidebar flag the page starts with.
 * @param {Page} page @param {string} origin @param {{ sidebarOpen?: boolean }} [options]
 */
async function openChat(page, origin, { sidebarOpen = true } = {}) {
  const gateway = new Gateway(page);
  await page.exposeFunction("__kestGateway", (/** @type {string} */ cmd, /** @type {any} */ args) => gateway.answer(cmd, args));
  gateway.shell = await installBridgeDouble(page, {
    host_list: { result: [LOCAL_HOST] },
    last_gateway_update_failure: { result: null },
    gw_events_register: { result: null, push: { key: "channel", messages: [[gatewayEvent("local", "gateway.connected")]] } },
    gw_request: { delegate: "__kestGateway" },
  });
  await page.addInitScript(
    ({ session, open }) => {
      if (sessionStorage.getItem("gw.viewHistory.v1") === null) {
        sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "chat", hostId: "local", sessionId: session }], index: 0 }));
      }
      if (localStorage.getItem("gw.sidebarOpen") === null) localStorage.setItem("gw.sidebarOpen", String(open));
    },
    { session: SESSION, open: sidebarOpen },
  );
  await page.goto(`${origin}/`);
  await page.locator(`main[data-chat="local/${SESSION}"]`).waitFor({ timeout: 15000 });
  await gateway.waitFor("session.attach");
  return gateway;
}

/**
 * The descendants of `selector` whose box runs past the box of `selector` itself (by more than half
 * a pixel), and whether the element scrolls sideways; only what is drawn counts.
 * @param {Page} page @param {string} selector
 */
const overflowOf = (page, selector) =>
  page.evaluate((sel) => {
    const box = document.querySelector(sel);
    if (box === null) return { missing: true, past: [], scrolls: false };
    const outer = box.getBoundingClientRect();
    const past = [...box.querySelectorAll("*")]
      .filter((el) => {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) return false;
        // Text cut with an ellipsis stays inside its own box; a child of such a box is judged by it.
        return r.right > outer.right + 0.5 || r.left < outer.left - 0.5;
      })
      .map((el) => `${el.tagName.toLowerCase()}${el.getAttribute("aria-label") ? `[${el.getAttribute("aria-label")}]` : ""}: ${(el.textContent ?? "").slice(0, 40)}`);
    return { missing: false, past, scrolls: box.scrollWidth > box.clientWidth + 1 };
  }, selector);

/**
 * The header's parts, left to right, that run into the next one or whose own contents run past
 * them (by more than half a pixel); only what is drawn counts.
 * @param {Page} page
 */
const crowdedParts = (page) =>
  page.evaluate(() => {
    const header = document.querySelector("[data-chat-header]");
    if (header === null) return ["no header"];
    const drawn = (/** @type {Element} */ el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0;
    };
    const name = (/** @type {Element} */ el) => `${el.tagName.toLowerCase()}: ${(el.textContent ?? "").slice(0, 30)}`;
    const parts = [...header.children].filter(drawn);
    /** @type {string[]} */
    const faults = [];
    parts.forEach((part, i) => {
      const box = part.getBoundingClientRect();
      const next = parts[i + 1];
      if (next !== undefined && next.getBoundingClientRect().left < box.right - 0.5) faults.push(`${name(part)} runs into ${name(next)}`);
      for (const inner of part.querySelectorAll("*")) {
        const r = inner.getBoundingClientRect();
        if (drawn(inner) && (r.right > box.right + 0.5 || r.left < box.left - 0.5)) faults.push(`${name(inner)} runs past ${name(part)}`);
      }
    });
    return faults;
  });

await runChecks(async ({ origin, check }) => {
  await check("the header's issue chip shows the live state the machine reports, and the details show the same issue", async (page) => {
    const gateway = await openChat(page, origin);
    const header = page.locator("[data-chat-header]");
    const chip = header.getByTitle("Ports vanish \u2014 Open on GitHub");
    await chip.waitFor({ timeout: 5000 });
    // Asked of the chat's machine with the chat's folder and the issue's number.
    assertEqual((await gateway.waitFor("issue.get"))[0], { path: FOLDER, number: 7 }, "the issue.get request");
    await chip.getByText("Closed").waitFor({ timeout: 5000 });
    assertEqual(await chip.locator("svg").getAttribute("data-icon"), "github-closed", "the state icon");
    assertEqual(await chip.evaluate((el) => el.getBoundingClientRect().height <= 24), true, "the chip fits its 24 px strip");
    // The same issue in the details' Usage section, read from the same answer: asked once.
    const details = page.getByRole("complementary", { name: "Chat details" });
    if (!(await details.isVisible())) await page.getByRole("button", { name: "Show chat details" }).click();
    const row = details.getByRole("button", { name: "#7 Closed: Open on GitHub" });
    await row.waitFor({ timeout: 5000 });
    assertEqual(gateway.sent("issue.get").length, 1, "issue.get requests");
  });

  await check("a chat marked reviewed loses its check once a turn made new changes, and Mark reviewed sends the new mark", async (page) => {
    const gateway = await openChat(page, origin);
    const details = page.getByRole("complementary", { name: "Chat details" });
    if (!(await details.isVisible())) await page.getByRole("button", { name: "Show chat details" }).click();
    const changes = details.getByRole("region", { name: "Changes" });
    const mark = changes.getByRole("button", { name: "Mark reviewed" });
    await mark.click({ timeout: 5000 });
    await until(() => gateway.sent("session.set_reviewed").length === 1, "the first mark sent");
    assertEqual(gateway.sent("session.set_reviewed"), [{ session_id: SESSION, seq: 3 }], "the first mark");
    await changes.getByText("Reviewed").waitFor({ timeout: 5000 });

    // A turn runs and ends; it changed files since the mark.
    const asked = gateway.sent("review.queue").length;
    gateway.queue = [{ session_id: SESSION, change_seq: 5, reviewed_seq: 3 }];
    gateway.relist({ state: "running" });
    await until(() => gateway.listed === gateway.version, "the running chat listed");
    gateway.relist({ state: "idle" });
    await mark.waitFor({ timeout: 10_000 });
    assert(gateway.sent("review.queue").length > asked, "the queue was asked again");
    await mark.click();
    await until(() => gateway.sent("session.set_reviewed").length === 2, "the second mark sent");
    assertEqual(gateway.sent("session.set_reviewed").at(-1), { session_id: SESSION, seq: 5 }, "the new mark");
  });

  await check("the screen bar of a screen the sidebar hides offers Show sidebar and Back", async (page) => {
    await installBridgeDouble(page, { host_list: { result: [LOCAL_HOST] }, last_gateway_update_failure: { result: null }, gw_events_register: { result: null }, gw_request: quietRows() });
    await page.addInitScript(() => {
      if (sessionStorage.getItem("gw.viewHistory.v1") === null) {
        sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "new" }, { kind: "utility", which: "archived" }], index: 1 }));
      }
      localStorage.setItem("gw.sidebarOpen", "false");
    });
    await page.goto(`${origin}/`);
    const bar = page.locator("[data-screen-bar]");
    await bar.getByRole("heading", { name: "Archived" }).waitFor({ timeout: 15000 });
    assertEqual(await bar.evaluate((el) => el.getBoundingClientRect().height), 44, "the bar's height");
    await bar.getByRole("button", { name: "Show sidebar" }).click();
    await bar.getByRole("button", { name: "Show sidebar" }).waitFor({ state: "detached", timeout: 3000 });
    await bar.getByRole("button", { name: "Back" }).click();
    await page.locator("[data-new-chat]").waitFor({ timeout: 5000 });
  });

  for (const width of [600, 800]) {
    await check(`at ${width} px the chat header keeps within its box, the pinned request hides what scrolls under it`, async (page) => {
      await page.setViewportSize({ width, height: 700 });
      await openChat(page, origin, { sidebarOpen: false });
      const header = page.locator("[data-chat-header]");
      await header.getByRole("heading").waitFor({ timeout: 5000 });
      await drawn(page);
      assertEqual(await overflowOf(page, "[data-chat-header]"), { missing: false, past: [], scrolls: false }, "what runs past the header");
      assertEqual(await crowdedParts(page), [], "the header's parts that run into each other");
      // The chat terminal opens only on a window wider than a phone's: no toggle that opens nothing.
      assertEqual(await header.getByRole("button", { name: "Show terminal" }).count(), width < 640 ? 0 : 1, "terminal toggles in the header");

      // The request pins once it has scrolled out of view; the text under it must not show through.
      await page.locator("[data-transcript-scroller]").evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
      const strip = page.locator("[data-current-request]");
      await strip.waitFor({ timeout: 5000 });
      const alpha = await strip.evaluate((el) => {
        const probe = document.createElement("canvas").getContext("2d");
        if (probe === null) return -1;
        probe.fillStyle = getComputedStyle(el).backgroundColor;
        probe.fillRect(0, 0, 1, 1);
        return probe.getImageData(0, 0, 1, 1).data[3];
      });
      assertEqual(alpha, 255, "the pinned request's background opacity (of 255)");
      assertEqual(await overflowOf(page, "[data-current-request]"), { missing: false, past: [], scrolls: false }, "what runs past the pinned request");
    });

    await check(`at ${width} px the details lie under the header, keep their rows inside them, and free the transcript when closed`, async (page) => {
      await page.setViewportSize({ width, height: 700 });
      await openChat(page, origin, { sidebarOpen: false });
      const header = page.locator("[data-chat-header]");
      await header.getByRole("button", { name: "Show chat details" }).click({ timeout: 5000 });
      const details = page.getByRole("complementary", { name: "Chat details" });
      await details.getByRole("region", { name: "Changes" }).getByText("src/ports/forwarder.cpp").waitFor({ timeout: 5000 });
      await drawn(page);
      assertEqual(await overflowOf(page, '[aria-label="Chat details"]'), { missing: false, past: [], scrolls: false }, "what runs past the details");
      const panel = await details.boundingBox();
      const bar = await header.boundingBox();
      assert(panel !== null && bar !== null && panel.y >= bar.y + bar.height - 0.5, `the details start under the header (${JSON.stringify({ panel, bar })})`);
      assert(panel.x + panel.width <= width + 0.5, `the details end inside the window (${JSON.stringify(panel)})`);
      // The header's own toggle stays reachable and closes them; nothing of them stays over the transcript.
      await header.getByRole("button", { name: "Hide chat details" }).click({ timeout: 5000 });
      await details.waitFor({ state: "detached", timeout: 3000 });
      const freed = await page.locator("[data-transcript-scroller]").boundingBox();
      assert(freed !== null && freed.x + freed.width >= width - 1, `the transcript reaches the window's right edge (${JSON.stringify(freed)})`);
    });
  }
});
