// @ts-check
// What the browser test files share: Debian's Chromium with a clean profile, the built page served
// as the shell serves it, and checks that print one line each and a closing count.

import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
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

// With KEST_E2E_RECORD_DIR naming a folder, each check writes there what the bridge double handed
// to the page, one JSON line a message as the real shell records it, for the page's decoders to
// read (src/test/doubleRecording.test.ts).
const RECORD_DIR = process.env.KEST_E2E_RECORD_DIR;
let recordedChecks = 0;

/**
 * Records what the double hands to the pages of `context` (a check's own) for the check `name`;
 * `save` writes the record once the check is over.
 * @param {import("playwright-core").BrowserContext} context @param {string} name
 */
export async function recordMessages(context, name) {
  if (!RECORD_DIR) return { save: async () => {} };
  /** @type {unknown[]} */
  const lines = [];
  await context.exposeBinding("__KEST_RECORD__", (_source, /** @type {unknown} */ line) => {
    lines.push(line);
  });
  recordedChecks += 1;
  // The file names the browser test file and the check, in the order the checks ran.
  const file = basename(process.argv[1] ?? "check", ".e2e.mjs");
  const slug = name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-|-$/g, "")
    .slice(0, 60);
  const path = join(RECORD_DIR, `${file}.${String(recordedChecks).padStart(2, "0")}-${slug}.jsonl`);
  return {
    save: async () => {
      // A round trip to each page after the last message: what the page recorded before it has arrived.
      for (const page of context.pages()) await page.evaluate(() => 0).catch(() => {});
      if (lines.length === 0) return;
      mkdirSync(RECORD_DIR, { recursive: true });
      writeFileSync(path, lines.map((line) => JSON.stringify(line)).join("\n") + "\n");
    },
  };
}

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
      await recording.save();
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
