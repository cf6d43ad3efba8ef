// @ts-check
// What the browser test files share: Debian's Chromium with a clean profile, the built page served
// as the shell serves it, and checks that print one line each and a closing count.

import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { cspHeaderFromFile } from "./csp.mjs";
import { serveDirectory } from "./serve.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
export const FRONTEND = join(HERE, "..");
// A build elsewhere (several people building at once) can be tested with KEST_E2E_DIST.
export const DIST = process.env.KEST_E2E_DIST ?? join(FRONTEND, "dist");
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
// Only a bound for a check that hangs: its own waits say what it waits for, and a loaded machine
// may take a while over a long flow.
const CHECK_TIMEOUT_MS = 60_000;

/** @param {unknown} condition @param {string} message @returns {asserts condition} */
export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

/** @param {unknown} actual @param {unknown} expected @param {string} what */
export function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

/**
 * Resolves once the page has drawn `count` more frames. For a check that something did NOT
 * happen: what the messages and keys sent before it changed is on screen by then, however busy
 * the machine is, without waiting a fixed time.
 * @param {import("playwright-core").Page} page
 */
export const drawn = (page, count = 3) =>
  page.evaluate(
    (n) =>
      new Promise((done) => {
        const step = (/** @type {number} */ left) => (left === 0 ? done(undefined) : requestAnimationFrame(() => step(left - 1)));
        step(n);
      }),
    count,
  );

/**
 * Serves dist/, starts Chromium, runs `body` with a `check` function, closes everything and exits
 * with the count line. Each check gets its own browser context (fresh storage).
 * @param {(tools: {
 *   origin: string,
 *   check: (name: string, body: (page: import("playwright-core").Page) => Promise<void>) => Promise<void>,
 * }) => Promise<void>} body
 */
export async function runChecks(body) {
  if (!existsSync(join(DIST, "index.html"))) {
    console.error("dist/index.html is missing: run `npm run build` first");
    process.exit(2);
  }
  if (!existsSync(CHROMIUM)) {
    console.error(`${CHROMIUM} is missing: apt-get install -y chromium`);
    process.exit(2);
  }
  const site = await serveDirectory(DIST, cspHeaderFromFile(join(FRONTEND, "csp.json")));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });

  /** @type {{ name: string, error?: string }[]} */
  const results = [];
  /** @type {(name: string, body: (page: import("playwright-core").Page) => Promise<void>) => Promise<void>} */
  const check = async (name, run) => {
    const context = await browser.newContext({ viewport: { width: 1100, height: 750 }, colorScheme: "light" });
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
        run(page),
        new Promise((_, fail) => {
          timer = setTimeout(() => fail(new Error(`took longer than ${CHECK_TIMEOUT_MS} ms`)), CHECK_TIMEOUT_MS);
        }),
      ]);
      assertEqual(problems, [], "errors the page raised");
      results.push({ name });
      console.log(`ok - ${name}`);
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      results.push({ name, error: message });
      console.log(`not ok - ${name}: ${message}`);
    } finally {
      clearTimeout(timer);
      await context.close().catch(() => {});
    }
  };

  try {
    await body({ origin: site.origin, check });
  } finally {
    await browser.close().catch(() => {});
    await site.close();
  }
  const failed = results.filter((r) => r.error !== undefined).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
