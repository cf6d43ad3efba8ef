// @ts-check
// What the page benchmarks share: the frontend's own tools (Playwright, the bridge double, the
// static server under the content security policy), Debian's Chromium started as the browser tests
// start it, and small statistics for the last lines.

import { existsSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const HERE = dirname(fileURLToPath(import.meta.url));
export const FRONTEND = join(HERE, "..", "..", "frontend");
export const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
// The built page: KEST_E2E_DIST as the browser tests read it, else frontend/dist.
export const DIST = process.env.KEST_E2E_DIST ?? join(FRONTEND, "dist");

const { chromium } = createRequire(join(FRONTEND, "package.json"))("playwright-core");
export const { installBridgeDouble, gatewayEvent, LOCAL_HOST } = await import(join(FRONTEND, "e2e/bridge-double.mjs"));
export const { serveDirectory } = await import(join(FRONTEND, "e2e/serve.mjs"));
export const { cspHeaderFromFile } = await import(join(FRONTEND, "e2e/csp.mjs"));

/** Chromium, headless, as the browser tests run it. */
export function launchChromium() {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: apt-get install -y chromium`);
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
}

/**
 * What the transcript fixture's bridge double answers: its one chat "s1", titled `title`, attached,
 * read and detached.
 * @param {string} title
 */
export function fixtureShell(title) {
  return {
    gw_events_register: { result: null },
    gw_request: [
      { when: { method: "session.attach" }, result: { subscription_id: "ignored" } },
      { when: { method: "session.get" }, result: { session: { id: "s1", title } } },
      { when: { method: "capabilities.get" }, result: { capabilities: {} } },
      { when: { method: "session.detach" }, result: {} },
    ],
  };
}

/** Serves `directory` (the built page, or a fixture) as the shell serves it. */
export function servePage(/** @type {string} */ directory) {
  return serveDirectory(directory, cspHeaderFromFile(join(FRONTEND, "csp.json")));
}

/** The built page's folder, or a sentence that says how to make it. */
export function builtPage() {
  if (!existsSync(join(DIST, "index.html"))) throw new Error(`${DIST}/index.html is missing: run \`npm run build\` in frontend/ first`);
  return DIST;
}

/** The median of the values (the mean of the middle two for an even count). */
export function median(/** @type {number[]} */ values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? /** @type {number} */ (sorted[mid]) : (/** @type {number} */ (sorted[mid - 1]) + /** @type {number} */ (sorted[mid])) / 2;
}
