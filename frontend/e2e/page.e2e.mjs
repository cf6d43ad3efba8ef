// @ts-check
// Browser test of the built page: serves dist/ on 127.0.0.1 with the content security policy of
// csp.json, as the native shell does, loads it in Debian's Chromium and checks what a person and the
// policy would notice. Run `npm run build` first.
//
//   node e2e/page.e2e.mjs
//
// Prints one line per check and closes with "N passed, N failed"; exits non-zero on any failure.

import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { cspHeaderFromFile } from "./csp.mjs";
import { serveDirectory, serveElsewhere } from "./serve.mjs";
import { decodePng } from "../scripts/png.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
const FRONTEND = join(HERE, "..");
const DIST = process.env.KEST_E2E_DIST ?? join(FRONTEND, "dist");
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const CHECK_TIMEOUT_MS = 20_000;
const VIEWPORT = { width: 1100, height: 750 };
const VIEWPORT_TEXT =
  "width=device-width, initial-scale=1.0, viewport-fit=cover, interactive-widget=resizes-content";

/** @typedef {import("playwright-core").Page} Page */

/** @param {unknown} condition @param {string} message @returns {asserts condition} */
function assert(condition, message) {
  if (!condition) throw new Error(message);
}

/** @param {unknown} actual @param {unknown} expected @param {string} what */
function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

/**
 * @template T
 * @param {Promise<T>} promise
 * @param {number} ms
 * @param {string} what
 * @returns {Promise<T>}
 */
async function within(promise, ms, what) {
  /** @type {NodeJS.Timeout | undefined} */
  let timer;
  const timeout = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  try {
    return /** @type {T} */ (await Promise.race([promise, timeout]));
  } finally {
    clearTimeout(timer);
  }
}

/** @param {string} dir @returns {string[]} */
function listFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? listFiles(join(dir, entry.name)) : [join(dir, entry.name)],
  );
}

/**
 * Counts the pixels that differ from the most common colour.
 * @param {Uint8Array} png
 */
function pixelSpread(png) {
  const { width, height, data } = decodePng(png);
  /** @type {Map<number, number>} */
  const counts = new Map();
  for (let i = 0; i < data.length; i += 4) {
    const key = ((data[i] ?? 0) << 16) | ((data[i + 1] ?? 0) << 8) | (data[i + 2] ?? 0);
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  let dominant = 0;
  let dominantCount = 0;
  for (const [key, count] of counts) {
    if (count > dominantCount) [dominant, dominantCount] = [key, count];
  }
  const hex = `#${dominant.toString(16).padStart(6, "0")}`;
  return { total: width * height, others: width * height - dominantCount, dominant: hex, width, height };
}

/**
 * The static shape of the built document, parsed by the browser from the file as served (not as
 * the running page has changed it).
 * @param {Page} page a page of the site's origin
 */
async function checkDocument(page) {
  const doc = await page.evaluate(async () => {
    const html = await (await fetch("/index.html", { cache: "no-store" })).text();
    const parsed = new DOMParser().parseFromString(html, "text/html");
    const all = [...parsed.querySelectorAll("*")];
    return {
      lang: parsed.documentElement.getAttribute("lang"),
      charset: parsed.querySelector("meta[charset]")?.getAttribute("charset") ?? null,
      viewport: parsed.querySelector('meta[name="viewport"]')?.getAttribute("content") ?? null,
      title: parsed.title,
      icons: [...parsed.querySelectorAll('link[rel="icon"]')].map((l) => l.getAttribute("href")),
      scripts: [...parsed.querySelectorAll("script")].map((s) => ({
        type: s.getAttribute("type"),
        src: s.getAttribute("src"),
        text: s.textContent?.trim() ?? "",
      })),
      sheets: [...parsed.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href") ?? ""),
      styleElements: parsed.querySelectorAll("style").length,
      inlineAttributes: all.flatMap((el) =>
        [...el.attributes]
          .filter((a) => a.name === "style" || a.name.startsWith("on"))
          .map((a) => `${el.tagName}[${a.name}]`),
      ),
      body: [...parsed.body.children].map((el) => `${el.tagName.toLowerCase()}#${el.id}`),
      rootContent: parsed.getElementById("root")?.innerHTML ?? null,
      bodyText: parsed.body.textContent?.trim() ?? "",
      referenced: all.map((el) => el.getAttribute("src") ?? el.getAttribute("href")).filter((r) => r !== null),
    };
  });

  assertEqual(doc.lang, "en", "html lang");
  assertEqual(doc.charset?.toUpperCase(), "UTF-8", "character set");
  assertEqual(doc.viewport, VIEWPORT_TEXT, "viewport");
  assertEqual(doc.title, "Kestrane", "title");
  assertEqual(doc.icons, ["/favicon.png"], "icons");

  assertEqual(doc.scripts.length, 1, "number of scripts");
  const entry = doc.scripts[0];
  assertEqual(entry?.type, "module", "entry script type");
  assert(entry?.src?.startsWith("/assets/"), "the entry script is served from /assets/");
  assertEqual(entry?.text, "", "entry script body");

  assertEqual(doc.sheets.length, 1, "number of stylesheets");
  assert(doc.sheets[0]?.startsWith("/assets/"), "the stylesheet is served from /assets/");
  assertEqual(doc.styleElements, 0, "inline <style> elements");
  assertEqual(doc.inlineAttributes, [], "inline style and handler attributes");

  assertEqual(doc.body, ["div#root"], "body content");
  assertEqual(doc.rootContent, "", "#root content");
  assertEqual(doc.bodyText, "", "body text");

  // Everything the document refers to exists, and everything besides the two fixed names is a
  // hashed file under assets/.
  for (const ref of doc.referenced) {
    assert(existsSync(join(DIST, ref)), `referenced file ${ref} exists in dist`);
  }
  const strays = listFiles(DIST)
    .map((f) => relative(DIST, f))
    .filter((f) => f !== "index.html" && f !== "favicon.png" && !/^assets\/[^/]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+$/.test(f));
  assertEqual(strays, [], "files outside assets/ or without a content hash");
}

async function main() {
  if (!existsSync(join(DIST, "index.html"))) {
    console.error("dist/index.html is missing: run `npm run build` first");
    process.exit(2);
  }
  if (!existsSync(CHROMIUM)) {
    console.error(`${CHROMIUM} is missing: apt-get install -y chromium`);
    process.exit(2);
  }

  const csp = cspHeaderFromFile(join(FRONTEND, "csp.json"));
  const favicon = readFileSync(join(DIST, "favicon.png"));
  const site = await serveDirectory(DIST, csp);
  const elsewhere = await serveElsewhere(favicon);
  const profile = mkdtempSync(join(tmpdir(), "kestrane-e2e-profile-"));
  const shots = mkdtempSync(join(tmpdir(), "kestrane-e2e-shots-"));

  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: VIEWPORT,
    colorScheme: "light",
    reducedMotion: "no-preference",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });

  /** @type {{ name: string, error?: string }[]} */
  const results = [];
  /** @param {string} name @param {() => Promise<void> | void} body */
  const check = async (name, body) => {
    try {
      await within(Promise.resolve().then(body), CHECK_TIMEOUT_MS, name);
      results.push({ name });
      console.log(`ok - ${name}`);
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      results.push({ name, error: message });
      console.log(`not ok - ${name}: ${message}`);
    }
  };

  try {
    const page = context.pages()[0] ?? (await context.newPage());

    // What the page itself says while loading and drawing; the checks below that provoke refusals
    // on purpose run after this has been judged.
    /** @type {string[]} */
    const problems = [];
    page.on("console", (msg) => {
      if (msg.type() === "error") problems.push(`console error: ${msg.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    await page.addInitScript(() => {
      const w = /** @type {any} */ (window);
      w.__violations = [];
      document.addEventListener("securitypolicyviolation", (event) => {
        w.__violations.push(`${event.effectiveDirective} refused ${event.blockedURI}`);
      });
    });

    await check("the icon is a 32x32 RGBA PNG with a transparent surround", async () => {
      const response = await fetch(`${site.origin}/favicon.png`);
      assertEqual(response.status, 200, "status");
      assertEqual(response.headers.get("content-type"), "image/png", "content type");
      const png = decodePng(new Uint8Array(await response.arrayBuffer()));
      assertEqual([png.width, png.height, png.colorType, png.bitDepth], [32, 32, 6, 8], "size, colour type, depth");
      const alphas = new Set();
      for (let i = 3; i < png.data.length; i += 4) alphas.add(png.data[i]);
      assert(alphas.has(0) && alphas.has(255), "the icon has both transparent and opaque pixels");
    });

    await check("the page loads and draws its first screen", async () => {
      const response = await page.goto(`${site.origin}/`, { waitUntil: "load" });
      assertEqual(response?.headers()["content-security-policy"], csp, "policy header on the document");
      await page.waitForFunction(() => (document.getElementById("root")?.childElementCount ?? 0) > 0);
      const text = await page.locator("#root").innerText();
      assert(text.includes("Kestrane"), `#root shows the name (it shows ${JSON.stringify(text)})`);
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      const file = join(shots, "first-screen.png");
      const png = await page.screenshot({ path: file });
      const spread = pixelSpread(png);
      console.log(`  screenshot: ${file}`);
      assertEqual([spread.width, spread.height], [VIEWPORT.width, VIEWPORT.height], "screenshot size");
      assertEqual(spread.dominant, "#f7f6f2", "background colour of a light desktop");
      assert(spread.others > spread.total / 1000, `the screenshot is not blank (${spread.others} pixels differ)`);
    });

    await check("the built document has the expected shape", () => checkDocument(page));

    await check("the page's own content raises no errors and no policy violations", async () => {
      const violations = await page.evaluate(() => /** @type {any} */ (window).__violations);
      assertEqual([...problems, ...violations], [], "errors and violations");
      const failed = site.requests.filter((r) => r.status >= 400).map((r) => `${r.status} ${r.path}`);
      assertEqual(failed, [], "failed requests");
    });

    await check("both font families load from the page, swapping in for the fallback", async () => {
      const faces = await page.evaluate(async () => {
        await document.fonts.load('16px "Geist"', "Kestrane");
        await document.fonts.load('16px "Geist Mono"', "gw 0.1.1");
        return [...document.fonts].map((f) => ({
          family: f.family.replace(/"/g, ""),
          display: f.display,
          weight: f.weight,
          style: f.style,
          status: f.status,
        }));
      });
      for (const family of ["Geist", "Geist Mono"]) {
        const own = faces.filter((f) => f.family === family);
        assert(own.length > 0, `${family} has faces`);
        assertEqual([...new Set(own.map((f) => `${f.display} ${f.weight} ${f.style}`))], ["swap 100 900 normal"], `${family} face settings`);
        assert(own.some((f) => f.status === "loaded"), `${family} has a loaded face`);
      }
      const fonts = site.requests.filter((r) => r.path.endsWith(".woff2") && r.status === 200).map((r) => r.path);
      assert(fonts.some((p) => /\/geist-latin-wght-normal-/.test(p)), "the Latin Geist file was fetched");
      assert(fonts.some((p) => /\/geist-mono-latin-wght-normal-/.test(p)), "the Latin Geist Mono file was fetched");
      const violations = await page.evaluate(() => /** @type {any} */ (window).__violations);
      assertEqual(violations, [], "violations while loading fonts");
    });

    await check("the palette follows the desktop's light and dark preference", async () => {
      const rows = [
        { scheme: /** @type {const} */ ("dark"), attribute: "dark", canvas: "rgb(28, 27, 25)", text: "rgb(236, 235, 230)" },
        { scheme: /** @type {const} */ ("light"), attribute: "light", canvas: "rgb(247, 246, 242)", text: "rgb(28, 27, 24)" },
        { scheme: /** @type {const} */ ("dark"), attribute: "dark", canvas: "rgb(28, 27, 25)", text: "rgb(236, 235, 230)" },
      ];
      for (const row of rows) {
        await page.emulateMedia({ colorScheme: row.scheme });
        // The media query's change reaches the page with its next rendering update.
        await page
          .waitForFunction((want) => document.documentElement.getAttribute("data-theme") === want, row.attribute, {
            timeout: 5000,
          })
          .catch(() => {});
        const seen = await page.evaluate(() => {
          const root = document.documentElement;
          const body = getComputedStyle(document.body);
          return {
            attribute: root.getAttribute("data-theme"),
            colorScheme: getComputedStyle(root).colorScheme,
            canvas: body.backgroundColor,
            text: body.color,
          };
        });
        assertEqual(
          seen,
          { attribute: row.attribute, colorScheme: row.attribute, canvas: row.canvas, text: row.text },
          `with a ${row.scheme} desktop`,
        );
      }
      const png = await page.screenshot({ path: join(shots, "first-screen-dark.png") });
      assertEqual(pixelSpread(png).dominant, "#1c1b19", "background colour of a dark desktop");
      await page.emulateMedia({ colorScheme: "light" });
    });

    await check("an inline script is refused and does not run", async () => {
      const outcome = await page.evaluate(() => {
        const w = /** @type {any} */ (window);
        return new Promise((done) => {
          /** @param {SecurityPolicyViolationEvent} event */
          const onViolation = (event) => {
            document.removeEventListener("securitypolicyviolation", onViolation);
            done({ directive: event.effectiveDirective, blocked: event.blockedURI, ran: w.__inlineRan === true });
          };
          document.addEventListener("securitypolicyviolation", onViolation);
          const script = document.createElement("script");
          script.textContent = "window.__inlineRan = true;";
          document.body.append(script);
          setTimeout(() => done({ directive: null, blocked: null, ran: w.__inlineRan === true }), 5000);
        });
      });
      assertEqual(outcome, { directive: "script-src-elem", blocked: "inline", ran: false }, "inline script");
    });

    await check("an http: image is refused while a data: image loads", async () => {
      const dataUrl = `data:image/png;base64,${favicon.toString("base64")}`;
      const httpUrl = `${elsewhere.origin}/image.png`;
      const outcome = await page.evaluate(
        ({ dataUrl, httpUrl }) => {
          /** @param {string} src */
          const load = (src) =>
            new Promise((done) => {
              const img = new Image();
              img.onload = () => done(`loaded ${img.naturalWidth}x${img.naturalHeight}`);
              img.onerror = () => done("refused");
              img.src = src;
              setTimeout(() => done("no answer"), 5000);
            });
          return Promise.all([load(dataUrl), load(httpUrl)]);
        },
        { dataUrl, httpUrl },
      );
      assertEqual(outcome, ["loaded 32x32", "refused"], "data: and http: images");
      const violations = await page.evaluate(() => /** @type {any} */ (window).__violations);
      assert(violations.includes(`img-src refused ${httpUrl}`), `the image refusal is reported (${violations})`);
    });

    await check("scripts and connections to other origins are refused before any request", async () => {
      const outcome = await page.evaluate(async (origin) => {
        const w = /** @type {any} */ (window);
        const script = await new Promise((done) => {
          const el = document.createElement("script");
          el.src = `${origin}/script.js`;
          el.onload = () => done("ran");
          el.onerror = () => done("refused");
          document.head.append(el);
          setTimeout(() => done("no answer"), 5000);
        });
        const fetched = await fetch(`${origin}/data.json`).then(
          () => "answered",
          () => "refused",
        );
        return { script, fetched, foreignRan: w.__foreignScriptRan === true };
      }, elsewhere.origin);
      assertEqual(outcome, { script: "refused", fetched: "refused", foreignRan: false }, "other origins");
      assertEqual(elsewhere.requests, [], "requests that reached the other origin");
    });

    await check("reduced motion stops the animations and a hidden document pauses endless ones", async () => {
      const rows = [
        { name: "spinner", className: "cx-spin", reduce: false, idle: false, expected: "cx-spin running" },
        { name: "spinner, reduced motion", className: "cx-spin", reduce: true, idle: false, expected: "none running" },
        { name: "spinner, idle", className: "cx-spin", reduce: false, idle: true, expected: "cx-spin paused" },
        { name: "framework spinner, idle", className: "animate-spin", reduce: false, idle: true, expected: "spin paused" },
        { name: "shimmer, idle", className: "cx-shimmer", reduce: false, idle: true, expected: "cx-shimmer paused" },
        { name: "ping, reduced motion", className: "cx-ping", reduce: true, idle: false, expected: "none running" },
        { name: "one-shot pop-in, idle", className: "cx-pop-in", reduce: false, idle: true, expected: "cx-pop-in running" },
        { name: "message-in, reduced motion", className: "cx-message-in", reduce: true, idle: false, expected: "none running" },
      ];
      for (const row of rows) {
        await page.emulateMedia({ reducedMotion: row.reduce ? "reduce" : "no-preference" });
        const seen = await page.evaluate(({ className, idle }) => {
          const root = document.documentElement;
          if (idle) root.setAttribute("data-idle", "");
          const el = document.createElement("span");
          el.className = className;
          el.textContent = "working";
          document.body.append(el);
          const style = getComputedStyle(el);
          const seen = `${style.animationName} ${style.animationPlayState}`;
          el.remove();
          root.removeAttribute("data-idle");
          return seen;
        }, row);
        assertEqual(seen, row.expected, row.name);
      }
      await page.emulateMedia({ reducedMotion: "no-preference" });
    });

    await check("the shell keeps out of the safe areas and the keyboard", async () => {
      const rows = [
        { name: "defaults", vars: {}, keyboard: false, padding: "0px 0px 0px 0px", height: "750px" },
        { name: "native top inset", vars: { "--cx-native-safe-top": "20px" }, keyboard: false, padding: "20px 0px 0px 0px", height: "750px" },
        {
          name: "native insets on all sides",
          vars: { "--cx-native-safe-top": "1px", "--cx-native-safe-right": "2px", "--cx-native-safe-bottom": "34px", "--cx-native-safe-left": "4px" },
          keyboard: false,
          padding: "1px 2px 34px 4px",
          height: "750px",
        },
        { name: "keyboard covers the bottom inset", vars: { "--cx-native-safe-bottom": "34px" }, keyboard: true, padding: "0px 0px 0px 0px", height: "750px" },
        { name: "visible height set by script", vars: { "--cx-vvh": "480px" }, keyboard: false, padding: "0px 0px 0px 0px", height: "480px" },
      ];
      for (const row of rows) {
        const seen = await page.evaluate(({ vars, keyboard }) => {
          const root = document.documentElement;
          for (const [name, value] of Object.entries(vars)) root.style.setProperty(name, value);
          root.classList.toggle("cx-keyboard-open", keyboard);
          const shell = /** @type {HTMLElement} */ (document.querySelector(".cx-app-shell"));
          const style = getComputedStyle(shell);
          const seen = {
            padding: [style.paddingTop, style.paddingRight, style.paddingBottom, style.paddingLeft].join(" "),
            height: style.height,
          };
          for (const name of Object.keys(vars)) root.style.removeProperty(name);
          root.classList.remove("cx-keyboard-open");
          if (root.getAttribute("style") === "") root.removeAttribute("style");
          return seen;
        }, row);
        assertEqual(seen, { padding: row.padding, height: row.height }, row.name);
      }
    });

    await check("a bottom sheet sits on the visible viewport and steps aside for its sub-menu", async () => {
      const rows = [
        { name: "no keyboard", vvh: null, subMenuOpen: false, expected: { position: "fixed", bottom: "0px", left: "0px", width: "1100px", visibility: "visible" } },
        { name: "keyboard open", vvh: "450px", subMenuOpen: false, expected: { position: "fixed", bottom: "300px", left: "0px", width: "1100px", visibility: "visible" } },
        { name: "sub-menu open", vvh: null, subMenuOpen: true, expected: { position: "fixed", bottom: "0px", left: "0px", width: "1100px", visibility: "hidden" } },
      ];
      for (const row of rows) {
        const seen = await page.evaluate(({ vvh, subMenuOpen }) => {
          const root = document.documentElement;
          if (vvh) root.style.setProperty("--cx-vvh", vvh);
          // The popover library's wrapper, placed by inline styles as it does for an anchored popover.
          const wrapper = document.createElement("div");
          wrapper.setAttribute("data-radix-popper-content-wrapper", "");
          wrapper.style.cssText = "position: fixed; left: 0; top: 0; transform: translate(300px, 120px); min-width: max-content;";
          wrapper.innerHTML =
            '<div data-cx-sheet role="menu"><div role="menuitem">Rename</div>' +
            `<div role="menuitem" aria-haspopup="menu" aria-expanded="${subMenuOpen}">Move to</div></div>`;
          document.body.append(wrapper);
          const box = wrapper.getBoundingClientRect();
          const sheet = /** @type {HTMLElement} */ (wrapper.firstElementChild);
          const seen = {
            position: getComputedStyle(wrapper).position,
            bottom: `${Math.round(window.innerHeight - box.bottom)}px`,
            left: `${Math.round(box.left)}px`,
            width: `${Math.round(box.width)}px`,
            visibility: getComputedStyle(sheet).visibility,
          };
          wrapper.remove();
          root.style.removeProperty("--cx-vvh");
          if (root.getAttribute("style") === "") root.removeAttribute("style");
          return seen;
        }, row);
        assertEqual(seen, row.expected, row.name);
      }
    });

    await check("wrapped diff lines hang under their own text, tabs 4 wide", async () => {
      const rows = [
        { name: "no indent", indent: "", columns: 0 },
        { name: "three spaces", indent: "   ", columns: 3 },
        { name: "two tabs", indent: "\t\t", columns: 8 },
        { name: "two spaces and a tab", indent: "  \t", columns: 4 },
        { name: "deep indent, capped", indent: "\t\t\t\t\t", columns: 20, hang: 16 },
      ];
      for (const row of rows) {
        const hang = row.hang ?? row.columns;
        const seen = await page.evaluate(
          ({ indent, hang }) => {
            const host = document.createElement("div");
            host.style.width = "420px";
            host.innerHTML =
              '<table class="cx-diff"><colgroup><col class="cx-diff-col-old"><col class="cx-diff-col-new"><col></colgroup>' +
              `<tbody><tr class="cx-diff-line cx-diff-add${hang ? ` cx-hang-${hang}` : ""}">` +
              '<td class="cx-diff-gutter cx-diff-gutter-old"></td><td class="cx-diff-gutter cx-diff-gutter-new">1</td>' +
              '<td class="cx-diff-code"></td></tr></tbody></table>';
            document.body.append(host);
            const cell = /** @type {HTMLTableCellElement} */ (host.querySelector(".cx-diff-code"));
            cell.textContent = `${indent}${"word ".repeat(40)}`;
            const node = /** @type {Text} */ (cell.firstChild);
            const range = document.createRange();
            /** @param {number} i */
            const box = (i) => {
              range.setStart(node, i);
              range.setEnd(node, i + 1);
              return range.getBoundingClientRect();
            };
            const first = box(indent.length);
            let continuation = null;
            for (let i = indent.length + 1; i < node.length; i++) {
              const b = box(i);
              if (b.top > first.top + 1 && node.data[i] !== " ") {
                continuation = b.left;
                break;
              }
            }
            const ch = box(indent.length).width;
            const style = getComputedStyle(cell);
            const textLeft = cell.getBoundingClientRect().left + 8; // the cell's own padding before the mark
            const font = `${style.fontSize} ${style.lineHeight}`;
            host.remove();
            return {
              textColumn: Math.round((first.left - textLeft) / ch),
              continuationColumn: continuation === null ? null : Math.round((continuation - textLeft) / ch),
              aligned: continuation !== null && Math.abs(continuation - first.left) < 0.5,
              font,
            };
          },
          { indent: row.indent, hang },
        );
        // The mark takes the first column; the text starts after the indent; continuation lines
        // start under the text, the hang being capped at 16 columns.
        assertEqual(
          seen,
          {
            textColumn: 1 + row.columns,
            continuationColumn: 1 + hang,
            aligned: hang === row.columns,
            font: "12px 20px",
          },
          row.name,
        );
      }
    });
  } finally {
    await context.close().catch(() => {});
    await site.close();
    await elsewhere.close();
    rmSync(profile, { recursive: true, force: true });
  }

  const failed = results.filter((r) => r.error !== undefined).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  console.log("0 passed, 1 failed");
  process.exit(1);
});
