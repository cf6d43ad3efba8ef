// @ts-check
// Browser checks of a chat's live transcript: the fixture page (src/features/transcript/fixture/) is built from
// the page's sources, served on 127.0.0.1 under the content security policy of csp.json, and driven
// in Debian's Chromium through the bridge double, as the gateway would drive it.
//
//   node e2e/transcript.e2e.mjs
//
// Prints one line per check and closes with "N passed, N failed"; exits non-zero on any failure.

import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { installBridgeDouble } from "./bridge-double.mjs";
import { cspHeaderFromFile } from "./csp.mjs";
import { assert, FRONTEND, recordMessages } from "./harness.mjs";
import { serveDirectory } from "./serve.mjs";
import { buildFixture } from "../src/features/transcript/fixture/build.mjs";

const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const CHECK_TIMEOUT_MS = 30_000;

/** @typedef {import("playwright-core").Page} Page */

const sleep = (/** @type {number} */ ms) => new Promise((done) => setTimeout(done, ms));

/**
 * Polls `probe` until it answers truthy.
 * @template T
 * @param {() => Promise<T>} probe @param {string} what @returns {Promise<NonNullable<T>>}
 */
async function until(probe, what, ms = 8000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

/**
 * Resolves once the page has drawn `count` more frames: what the events sent before it changed
 * is on screen, with the scroll corrections made in the frames that follow.
 * @param {Page} page
 */
const drawn = (page, count = 3) =>
  page.evaluate(
    (n) =>
      new Promise((done) => {
        const step = (/** @type {number} */ left) => (left === 0 ? done(undefined) : requestAnimationFrame(() => step(left - 1)));
        step(n);
      }),
    count,
  );

/**
 * The scroller's state once it has stopped moving (the same on two reads a few frames apart).
 * @param {Page} page
 */
async function settledScroller(page) {
  let last = await scrollerState(page);
  return until(async () => {
    await drawn(page);
    const now = await scrollerState(page);
    const same = now.top === last.top && now.distance === last.distance;
    last = now;
    return same ? now : null;
  }, "the view to stop scrolling");
}

const PARAGRAPH = "The agent looked at the failing test and traced it to the cache layer, which keeps a stale entry after the reload.";

/** Session items: user and agent messages of varied length, with a command now and then. */
/** @param {number} count @param {number} [from] */
function items(count, from = 0) {
  return Array.from({ length: count }, (_, k) => {
    const i = from + k;
    const payload =
      i % 5 === 4
        ? { type: "command_exec", command: `npm test -- part${i}`, output: "ok\n" }
        : i % 2 === 0
          ? { type: "user_message", content: [{ type: "text", text: `Question ${i}: ${PARAGRAPH.slice(0, 30 + (i % 7) * 10)}` }] }
          : { type: "agent_message", content: [{ type: "text", text: `Answer ${i}.\n\n${PARAGRAPH.repeat(1 + (i % 4))}` }] };
    return { item_id: `i${i}`, payload, streaming: false, started_at_ms: 1_000_000 + i * 1000, ended_at_ms: 1_000_500 + i * 1000 };
  });
}

/**
 * Opens the fixture with a gateway that answers the transcript's methods; returns a way to send
 * the transcript's subscription its notifications.
 * @param {Page} page @param {string} url @param {any[]} [extra]
 */
async function openChat(page, url, extra = []) {
  const shell = await installBridgeDouble(page, {
    gw_events_register: { result: null },
    "plugin:opener|open_url": { result: null },
    gw_request: [
      ...extra,
      { when: { method: "session.attach" }, echo: { subscription_id: "params.subscription_id" } },
      { when: { method: "session.get" }, result: { session: { id: "s1", title: "Fixture chat", agent_info: { id: "a" } } } },
      { when: { method: "capabilities.get" }, result: { capabilities: {} } },
      { when: { method: "session.detach" }, result: { detached: true } },
    ],
  });
  await page.goto(url);
  const subscription = await until(async () => {
    const attach = (await shell.calls("gw_request")).find((c) => c.args.method === "session.attach");
    return attach?.args.params.subscription_id;
  }, "the attach");
  let seq = 1;
  /** @param {string} method @param {Record<string, unknown>} params */
  const notify = (method, params) => shell.pushTo("gw_events_register", "channel", [{ host_id: "local", method, params: { subscription_id: subscription, ...params } }]);
  return {
    shell,
    /** @param {unknown[]} list @param {Record<string, unknown>} [session] */
    snapshot: (list, session = {}) => notify("snapshot", { event_seq: seq, session: { items: list, meta: { state: "idle" }, ...session } }),
    /** @param {unknown} payload */
    event: (payload) => {
      seq += 1;
      return notify("event", { seq, event: { seq, at_ms: Date.now(), payload } });
    },
  };
}

/** @param {Page} page */
const scrollerState = (page) =>
  page.evaluate(() => {
    const el = /** @type {HTMLElement} */ (document.querySelector("[data-scroller]"));
    return { top: el.scrollTop, distance: el.scrollHeight - el.scrollTop - el.clientHeight, height: el.clientHeight };
  });

/** @param {Page} page */
const fixture = (page) => page.evaluate(() => ({ .../** @type {any} */ (window).__fixture.state }));

/** @param {Page} page @param {string} url */
async function followsTheBottom(page, url) {
  const chat = await openChat(page, url);
  await chat.snapshot([...items(60), { item_id: "live", payload: { type: "agent_message", content: [] }, streaming: true }], { meta: { state: "running" } });
  await until(async () => (await fixture(page)).paintedAt !== null, "the first paint");
  // The chat opens at its end with the view filled, not with only its last row drawn.
  const filled = await page.evaluate(() => {
    const el = /** @type {HTMLElement} */ (document.querySelector("[data-scroller]"));
    const box = el.getBoundingClientRect();
    const tops = [...document.querySelectorAll("[data-row-key]")].map((row) => row.getBoundingClientRect().top - box.top);
    return { rows: tops.length, first: Math.min(...tops) };
  });
  assert(filled.rows >= 5 && filled.first <= 0, `the first paint did not fill the view: ${JSON.stringify(filled)}`);
  for (let i = 0; i < 25; i++) {
    await chat.event({ type: "item_delta", item_id: "live", delta: { type: "text", text: `${PARAGRAPH} ` } });
    if (i % 5 === 4) await chat.event({ type: "item_delta", item_id: "live", delta: { type: "text", text: "\n\n" } });
    await sleep(30);
  }
  await drawn(page);
  const streamed = await settledScroller(page);
  assert(streamed.distance <= 2, `the view left the bottom while following: ${JSON.stringify(streamed)}`);

  await page.mouse.move(500, 300);
  await page.mouse.wheel(0, -900);
  await until(async () => (await scrollerState(page)).distance > 240, "the wheel to scroll up");
  const away = await settledScroller(page);
  for (let i = 0; i < 15; i++) {
    await chat.event({ type: "item_delta", item_id: "live", delta: { type: "text", text: `${PARAGRAPH}\n\n` } });
    await sleep(30);
  }
  await drawn(page);
  const still = await settledScroller(page);
  assert(Math.abs(still.top - away.top) <= 1, `the view moved after scrolling up: ${away.top} -> ${still.top}`);
  assert(still.distance > 240, `expected to be far from the bottom, got ${still.distance}`);
  const jump = page.getByRole("button", { name: "Jump to latest" });
  await jump.waitFor({ state: "visible", timeout: 3000 });

  await jump.click();
  await until(async () => (await scrollerState(page)).distance <= 2, "the jump to the bottom", 4000);
  await until(async () => (await jump.count()) === 0, "the button to go");
  for (let i = 0; i < 10; i++) await chat.event({ type: "item_delta", item_id: "live", delta: { type: "text", text: `${PARAGRAPH}\n\n` } });
  await drawn(page);
  const back = await settledScroller(page);
  assert(back.distance <= 2, `following did not resume after the jump: ${JSON.stringify(back)}`);
}

/** @param {Page} page @param {string} url */
async function prependKeepsPosition(page, url) {
  const older = { start: 0, items: items(300, 0), messages: [] };
  const chat = await openChat(page, url, [{ when: { method: "session.items" }, result: older, delayMs: 1500 }]);
  await chat.snapshot(items(80, 300), { items_before: 300 });
  await until(async () => (await fixture(page)).paintedAt !== null, "the first paint");
  // Read from the middle of the chat, away from the bottom.
  await page.evaluate(() => {
    const el = /** @type {HTMLElement} */ (document.querySelector("[data-scroller]"));
    el.scrollTop = el.scrollHeight / 2;
  });
  await until(async () => (await chat.shell.calls("gw_request")).some((c) => c.args.method === "session.items"), "the request for the earlier page");
  await settledScroller(page);
  const anchor = await page.evaluate(() => {
    const el = /** @type {HTMLElement} */ (document.querySelector("[data-scroller]"));
    const box = el.getBoundingClientRect();
    const row = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)?.closest("[data-row-key]");
    return row === null || row === undefined ? null : { key: row.getAttribute("data-row-key"), top: row.getBoundingClientRect().top };
  });
  assert(anchor !== null, "no row in the middle of the view");
  await until(async () => (await fixture(page)).entries > 80, "the earlier page to be inserted", 6000);
  await drawn(page);
  const after = await page.evaluate((key) => {
    const row = document.querySelector(`[data-row-key="${key}"]`);
    return row === null ? null : row.getBoundingClientRect().top;
  }, anchor.key);
  assert(after !== null, `row ${anchor.key} disappeared`);
  assert(Math.abs(after - anchor.top) <= 2, `the visible row moved from ${anchor.top} to ${after}`);
  const state = await fixture(page);
  assert(state.itemsBefore === 0 && state.entries === 380, `expected the whole chat, got ${JSON.stringify(state)}`);
}

/**
 * Where the user requests lie against the line under the scroller's top, from the drawn rows: the
 * request the view should report is the last one wholly above the line, none while one crosses it.
 * @param {Page} page
 */
const requestsAtLine = (page) =>
  page.evaluate(() => {
    const el = /** @type {HTMLElement} */ (document.querySelector("[data-scroller]"));
    const line = el.getBoundingClientRect().top + 24;
    const bubbles = [...document.querySelectorAll('[data-row-kind="user"]')]
      .flatMap((row) => {
        const box = row.querySelector("[data-bubble]")?.getBoundingClientRect();
        return box === undefined ? [] : [{ key: row.getAttribute("data-row-key"), index: Number(row.getAttribute("data-index")), box }];
      })
      .sort((a, b) => a.index - b.index);
    const crossed = bubbles.find((b) => b.box.top <= line && b.box.bottom > line);
    const passed = bubbles.filter((b) => b.box.bottom <= line);
    return { top: el.scrollTop, crossed: crossed?.key ?? null, passed: passed[passed.length - 1]?.key ?? null, line };
  });

/** @param {Page} page @param {string} url */
async function pinnedRequest(page, url) {
  const chat = await openChat(page, url);
  await chat.snapshot(items(120));
  await until(async () => (await fixture(page)).paintedAt !== null, "the first paint");
  /** @param {number} top */
  const scrollTo = async (top) => {
    await page.evaluate((t) => {
      /** @type {HTMLElement} */ (document.querySelector("[data-scroller]")).scrollTop = t;
    }, top);
    await settledScroller(page);
  };
  const expectPinned = (/** @type {string | null} */ want, /** @type {string} */ what) =>
    until(async () => ((await fixture(page)).pinned === want ? true : null), `${what}: the pinned request ${want}`, 4000).catch(async (error) => {
      throw new Error(`${error.message}, got ${(await fixture(page)).pinned} (${JSON.stringify(await requestsAtLine(page))})`);
    });
  // Down the chat a screen at a time: wherever the line lies, the report follows the bubbles.
  const { height } = await scrollerState(page);
  for (const top of [height * 3, height * 6.5, height * 10]) {
    await scrollTo(top);
    const at = await requestsAtLine(page);
    assert(at.passed !== null, `no request above the line at ${top}: ${JSON.stringify(at)}`);
    await expectPinned(at.crossed === null ? at.passed : null, `at ${top}`);
  }
  // The line inside a bubble: the request is being read, so none is pinned.
  const bubble = await page.evaluate(() => {
    const el = /** @type {HTMLElement} */ (document.querySelector("[data-scroller]"));
    const top = el.getBoundingClientRect().top;
    const rows = [...document.querySelectorAll('[data-row-kind="user"] [data-bubble]')].map((b) => b.getBoundingClientRect());
    const below = rows.find((r) => r.top - top > 200);
    return below === undefined ? null : el.scrollTop + below.top - top + below.height / 2 - 24;
  });
  assert(bubble !== null, "no request below the view's top");
  await scrollTo(bubble);
  const inside = await requestsAtLine(page);
  assert(inside.crossed !== null, `the line is not inside a bubble: ${JSON.stringify(inside)}`);
  await expectPinned(null, "the line inside a bubble");
  // Near the top the first request is still in sight.
  await scrollTo(40);
  await expectPinned(null, "near the top");
}

/** @param {Page} page @param {string} url */
async function lateGrammar(page, url) {
  /** @type {() => void} */
  let release = () => {};
  const held = new Promise((done) => (release = () => done(undefined)));
  await page.route(/\/assets\/python-[^/]*\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  const chat = await openChat(page, url);
  await chat.snapshot([
    { item_id: "q", payload: { type: "user_message", content: [{ type: "text", text: "Show me" }] }, streaming: false },
    { item_id: "a", payload: { type: "agent_message", content: [{ type: "text", text: "Here:\n\n```Python\ndef answer():\n    return 42\n```" }] }, streaming: false },
  ]);
  const code = page.locator("pre code");
  await code.waitFor({ timeout: 8000 });
  // The grammar is held back, so nothing may be highlighted however long the page has drawn.
  await drawn(page, 10);
  assert((await code.locator("span[style]").count()) === 0, "the block was highlighted before its grammar arrived");
  assert((await code.textContent()) === "def answer():\n    return 42\n", `plain text changed: ${await code.textContent()}`);
  release();
  await until(async () => (await code.locator("span[style]").count()) > 0, "the highlighted block", 8000);
  assert((await code.textContent()) === "def answer():\n    return 42\n", "highlighting changed the text");
}

/** @param {Page} page @param {string} url */
async function agentTextStaysInert(page, url) {
  const chat = await openChat(page, url);
  /** @type {string[]} */
  const opened = [];
  page.context().on("page", (p) => opened.push(p.url()));
  await chat.snapshot([
    {
      item_id: "a",
      payload: {
        type: "agent_message",
        content: [{ type: "text", text: 'See <img src=x onerror="document.title=\'owned\'"> and [the docs](https://example.com/docs) or [a file](file:///etc/passwd).' }],
      },
      streaming: false,
    },
  ]);
  const link = page.getByRole("link", { name: "the docs" });
  await link.waitFor({ timeout: 8000 });
  assert((await page.locator("[data-transcript] img").count()) === 0, "raw HTML became an image");
  assert((await page.title()) !== "owned", "raw HTML ran");
  assert((await page.getByRole("link", { name: "a file" }).count()) === 0, "a file: address became a link");
  await link.click();
  const calls = await until(async () => {
    const made = await chat.shell.calls("plugin:opener|open_url");
    return made.length > 0 ? made : null;
  }, "the link to be opened");
  assert(JSON.stringify(calls.map((c) => c.args)) === JSON.stringify([{ url: "https://example.com/docs" }]), `opener calls: ${JSON.stringify(calls)}`);
  assert(opened.length === 0 && page.url().startsWith(url.split("?")[0] ?? url), `the link navigated: ${JSON.stringify(opened)} ${page.url()}`);
}

async function main() {
  if (!existsSync(CHROMIUM)) {
    console.error(`${CHROMIUM} is missing: apt-get install -y chromium`);
    process.exit(2);
  }
  const out = mkdtempSync(join(tmpdir(), "kest-transcript-"));
  let document;
  try {
    document = await buildFixture(out);
  } catch (error) {
    console.error("the fixture page did not build:", error);
    rmSync(out, { recursive: true, force: true });
    process.exit(2);
  }
  const site = await serveDirectory(out, cspHeaderFromFile(join(FRONTEND, "csp.json")));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const url = `${site.origin}/${document}`;
  const checks = [
    ["the view follows the bottom while the agent streams, stops on a wheel up, and Jump to latest returns", followsTheBottom],
    ["an earlier page is inserted without moving the visible rows", prependKeepsPosition],
    ["the request scrolled out of sight above is reported, none while the line crosses one", pinnedRequest],
    ["a code block shows plain first and highlighted once its grammar arrives late", lateGrammar],
    ["raw HTML stays text and links open in the system browser", agentTextStaysInert],
  ];
  let failed = 0;
  for (const [name, run] of /** @type {Array<[string, (page: Page, url: string) => Promise<void>]>} */ (checks)) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 750 }, colorScheme: "light" });
    const recording = await recordMessages(context, name);
    const page = await context.newPage();
    /** @type {string[]} */
    const problems = [];
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push(`console error: ${msg.text()}`);
    });
    /** @type {NodeJS.Timeout | undefined} */
    let timer;
    try {
      await Promise.race([
        run(page, url),
        new Promise((_, fail) => {
          timer = setTimeout(() => fail(new Error(`took longer than ${CHECK_TIMEOUT_MS} ms`)), CHECK_TIMEOUT_MS);
        }),
      ]);
      assert(problems.length === 0, `errors the page raised: ${JSON.stringify(problems)}`);
      console.log(`ok - ${name}`);
    } catch (error) {
      failed += 1;
      console.log(`not ok - ${name}: ${error instanceof Error ? error.message : String(error)}`);
    } finally {
      clearTimeout(timer);
      await recording.save();
      await context.close().catch(() => {});
    }
  }
  await browser.close().catch(() => {});
  await site.close();
  rmSync(out, { recursive: true, force: true });
  console.log(`${checks.length - failed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

await main();
