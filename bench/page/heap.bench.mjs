// @ts-check
// What the page keeps of a long chat after drawing it and after scrolling it, in Debian's Chromium:
// the transcript fixture (frontend/src/features/transcript/fixture/) gets a snapshot of a chat shaped like the
// memory benchmark's (a prompt, an answer of twenty sentences and a command with its output a turn,
// 3,225 turns by default: the chat of 100,000 events), draws it, is scrolled a screen a frame to its
// first message and back to its end. At each step the JavaScript heap is collected twice and its
// used size read; the last lines are the heap snapshots' object kinds that grew the most between the
// drawn chat and the scrolled one. Rows scrolled past should leave nothing behind: no function or
// scope kept per row drawn once (goal: under 1,000 more of them after scrolling end to end, for a
// chat of thousands of rows), and no heap growth worth a megabyte.
//
//   cd frontend && npm ci            # once
//   node bench/page/heap.bench.mjs                   (from the repository root)
//   TURNS=1000 CHROMIUM=/path/to/chromium node bench/page/heap.bench.mjs

import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const HERE = dirname(fileURLToPath(import.meta.url));
const FRONTEND = join(HERE, "..", "..", "frontend");
const { chromium } = createRequire(join(FRONTEND, "package.json"))("playwright-core");
const { buildFixture } = await import(join(FRONTEND, "src/features/transcript/fixture/build.mjs"));
const { installBridgeDouble } = await import(join(FRONTEND, "e2e/bridge-double.mjs"));
const { serveDirectory } = await import(join(FRONTEND, "e2e/serve.mjs"));
const { cspHeaderFromFile } = await import(join(FRONTEND, "e2e/csp.mjs"));

const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const TURNS = Math.max(1, Number(process.env.TURNS ?? 3225));

/** Runs in the page: the chat's snapshot pushed into the transcript's subscription. */
function pushSnapshot({ subscription, turns }) {
  const double = /** @type {any} */ (window).__KEST_DOUBLE__;
  const register = [...double.calls].reverse().find((c) => c.cmd === "gw_events_register");
  const channel = Number(/^__CHANNEL__:(\d+)$/.exec(String(register.args.channel))[1]);
  const sentences = [
    "The agent traced the failure to the cache layer, which keeps a stale entry after a reload. ",
    "It read the module that builds the keys and found two callers that disagree on the order. ",
    "A test now covers the reload path, and the fix makes both callers share one helper. ",
    "The build passes on a clean checkout; the old workaround in the loader is gone. ",
  ];
  const items = [];
  for (let t = 1; t <= turns; t++) {
    const turn = `turn-${t}`;
    const at = 1e12 + t * 1550;
    const item = (payload, start, end) => items.push({ item_id: `item-${items.length + 1}`, turn, payload, streaming: false, started_at_ms: at + start, ended_at_ms: at + end });
    item({ type: "user_message", content: [{ type: "text", text: t === 1 ? "The first question of Long chat" : `Question ${t} of Long chat` }] }, 0, 0);
    let answer = "";
    for (let i = 0; i < 20; i++) answer += sentences[(t + i) % 4];
    item({ type: "agent_message", content: [{ type: "text", text: answer }] }, 100, 1100);
    let output = "";
    for (let i = 0; i < 3; i++) output += `suite ${i + 1} of part ${t}: ok\n`;
    item({ type: "command_exec", command: `npm test -- part${t}`, cwd: "/home/u/work/project-01", output, exit_code: 0 }, 1200, 1500);
  }
  const session = { items, meta: { state: "idle" } };
  double.push(channel, [{ host_id: "local", method: "snapshot", params: { subscription_id: subscription, event_seq: turns * 31, session } }]);
}

/** Runs in the page: scrolls the transcript a screen a frame to one end. */
function scrollToEnd({ down }) {
  return new Promise((resolve) => {
    const el = /** @type {HTMLElement} */ (document.querySelector("[data-scroller]"));
    let frames = 0;
    const tick = () => {
      frames++;
      el.scrollTop = down ? el.scrollTop + el.clientHeight : el.scrollTop - el.clientHeight;
      const done = down ? el.scrollTop + el.clientHeight >= el.scrollHeight - 1 : el.scrollTop <= 0;
      if (done || frames > 50_000) resolve(frames);
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

/** Self sizes of a heap snapshot's objects, by kind (constructor or closure name, strings as one). */
function kindsOf(text) {
  const snapshot = JSON.parse(text);
  const fields = snapshot.snapshot.meta.node_fields;
  const types = snapshot.snapshot.meta.node_types[0];
  const [type, name, size] = ["type", "name", "self_size"].map((f) => fields.indexOf(f));
  /** @type {Map<string, { count: number, bytes: number }>} */
  const kinds = new Map();
  for (let i = 0; i < snapshot.nodes.length; i += fields.length) {
    const t = types[snapshot.nodes[i + type]];
    const kind = t.endsWith("string") ? "(strings)" : t === "number" ? "(numbers)" : t === "code" ? "(code)" : `${t} ${String(snapshot.strings[snapshot.nodes[i + name]]).slice(0, 60)}`;
    const entry = kinds.get(kind) ?? { count: 0, bytes: 0 };
    entry.count += 1;
    entry.bytes += snapshot.nodes[i + size];
    kinds.set(kind, entry);
  }
  return kinds;
}

const MB = (/** @type {number} */ bytes) => `${(bytes / 1e6).toFixed(1)} MB`;

const out = mkdtempSync(join(tmpdir(), "kest-heap-bench-"));
const document = await buildFixture(out);
const site = await serveDirectory(out, cspHeaderFromFile(join(FRONTEND, "csp.json")));
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
try {
  const context = await browser.newContext({ viewport: { width: 1100, height: 750 } });
  const page = await context.newPage();
  page.on("pageerror", (error) => console.error("page error:", error.message));
  const shell = await installBridgeDouble(page, {
    gw_events_register: { result: null },
    gw_request: [
      { when: { method: "session.attach" }, result: { subscription_id: "ignored" } },
      { when: { method: "session.get" }, result: { session: { id: "s1", title: "Long chat" } } },
      { when: { method: "capabilities.get" }, result: { capabilities: {} } },
      { when: { method: "session.detach" }, result: {} },
    ],
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.enable");
  /** The heap's used size after two collections, and optionally its snapshot's kinds. */
  const measure = async (/** @type {boolean} */ withSnapshot) => {
    await cdp.send("HeapProfiler.collectGarbage");
    await cdp.send("HeapProfiler.collectGarbage");
    const { usedSize } = await cdp.send("Runtime.getHeapUsage");
    if (!withSnapshot) return { usedSize, kinds: null };
    const chunks = [];
    const take = (/** @type {{ chunk: string }} */ e) => chunks.push(e.chunk);
    cdp.on("HeapProfiler.addHeapSnapshotChunk", take);
    await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
    cdp.off("HeapProfiler.addHeapSnapshotChunk", take);
    return { usedSize, kinds: kindsOf(chunks.join("")) };
  };

  await page.goto(`${site.origin}/${document}`);
  await page.waitForFunction(() => /** @type {any} */ (window).__KEST_DOUBLE__?.calls.some((/** @type {any} */ c) => c.args?.method === "session.attach"), null, { timeout: 30_000 });
  const subscription = (await shell.calls("gw_request")).find((c) => c.args.method === "session.attach")?.args.params.subscription_id;
  await page.evaluate(pushSnapshot, { subscription, turns: TURNS });
  await page.waitForFunction(() => /** @type {any} */ (window).__fixture.state.paintedAt !== null, null, { timeout: 120_000 });
  // The renderer and the grammars arrive while the page is idle (the fixture starts their preload,
  // the grammars a few seconds after the renderer): measured once no file has come for 4 s.
  for (let last = -1, quietSince = Date.now(), limit = Date.now() + 60_000; Date.now() < limit; ) {
    const loaded = await page.evaluate(() => performance.getEntriesByType("resource").length);
    if (loaded !== last) [last, quietSince] = [loaded, Date.now()];
    else if (Date.now() - quietSince >= 4000) break;
    await new Promise((done) => setTimeout(done, 250));
  }
  const drawn = await measure(true);
  console.log(`chat of ${TURNS * 3} items drawn: ${MB(drawn.usedSize)} of JavaScript heap in use`);
  const up = await page.evaluate(scrollToEnd, { down: false });
  const top = await measure(false);
  console.log(`scrolled to its first message (${up} screens): ${MB(top.usedSize)}`);
  const down = await page.evaluate(scrollToEnd, { down: true });
  const scrolled = await measure(true);
  console.log(`scrolled back to its end (${down} screens): ${MB(scrolled.usedSize)}`);
  console.log(`growth from drawn to scrolled end to end: ${MB(scrolled.usedSize - drawn.usedSize)}`);
  const before = /** @type {Map<string, { count: number, bytes: number }>} */ (drawn.kinds);
  const after = /** @type {Map<string, { count: number, bytes: number }>} */ (scrolled.kinds);
  // Functions and their scopes: a callback kept per row keeps the scope of the render that made it.
  const held = (/** @type {Map<string, { count: number }>} */ kinds) =>
    [...kinds].reduce((n, [kind, { count }]) => (kind.startsWith("closure ") || kind.startsWith("object system / Context") ? n + count : n), 0);
  console.log(`functions and scopes: ${held(before)} drawn -> ${held(after)} scrolled, ${held(after) - held(before)} more (goal < 1000)`);
  const grown = [...after]
    .map(([kind, a]) => ({ kind, a, b: before.get(kind) ?? { count: 0, bytes: 0 } }))
    .sort((x, y) => y.a.bytes - y.b.bytes - (x.a.bytes - x.b.bytes))
    .slice(0, 10);
  console.log("kinds that grew the most (count drawn -> scrolled, bytes):");
  for (const { kind, a, b } of grown) console.log(`  ${kind}: ${b.count} -> ${a.count}, ${(a.bytes - b.bytes) >= 0 ? "+" : ""}${((a.bytes - b.bytes) / 1e3).toFixed(0)} kB`);
} finally {
  await browser.close().catch(() => {});
  await site.close();
  rmSync(out, { recursive: true, force: true });
}
