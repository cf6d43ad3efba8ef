// @ts-check
// Benchmark of a chat's transcript on the page, in Debian's Chromium:
//   1. the model: a 10,000-entry chat, then 100,000 streamed text deltas in batches of 100 (one
//      batch per 33 ms window of the live transcript), each batch through the reducer and the
//      incremental blocks, groups and rows, as the view derives them;
//   2. the view: time from the snapshot of a 10,000-entry chat to its first drawn rows;
//   3. scrolling that chat from the bottom to the top and back, frame by frame, with the longest
//      frame and the count of frames over 50 ms.
// The page is the transcript fixture (frontend/src/transcript/fixture/), built from the sources with
// the page's own Vite configuration and served under its content security policy.
// The whole run is made twice, in a fresh page each time: at the machine's own speed, and with the
// page's CPU slowed down four times (a loaded machine or a slow laptop). The last lines sum both up.
//
//   cd frontend && npm ci            # once
//   node bench/page/transcript.bench.mjs            (from the repository root)
//   CHROMIUM=/path/to/chromium node bench/page/transcript.bench.mjs
//   RATES=1 node bench/page/transcript.bench.mjs    (only the given CPU slowdowns, comma separated)
//
// Goals: 100,000 deltas through the pipeline in under 300 ms, under a second slowed down four
// times; no frame over 50 ms while scrolling.

import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const HERE = dirname(fileURLToPath(import.meta.url));
const FRONTEND = join(HERE, "..", "..", "frontend");
const { chromium } = createRequire(join(FRONTEND, "package.json"))("playwright-core");
const { buildFixture } = await import(join(FRONTEND, "src/transcript/fixture/build.mjs"));
const { installBridgeDouble } = await import(join(FRONTEND, "e2e/bridge-double.mjs"));
const { serveDirectory } = await import(join(FRONTEND, "e2e/serve.mjs"));
const { cspHeaderFromFile } = await import(join(FRONTEND, "e2e/csp.mjs"));

const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const ENTRIES = 10_000;
const DELTAS = 100_000;
const BATCH = 100;
const RATES = (process.env.RATES ?? "1,4").split(",").map(Number).filter((r) => r >= 1);

const sleep = (/** @type {number} */ ms) => new Promise((done) => setTimeout(done, ms));

/** Runs in the page: the model benchmark over the page's own reducer and derivations. */
function modelBench({ entries, deltas, batch }) {
  const m = /** @type {any} */ (window).__model;
  const paragraph = "The agent traced the failure to the cache layer, which keeps a stale entry after a reload. ";
  const payloadFor = (i) =>
    i % 5 === 4
      ? { type: "command_exec", command: `npm test -- part${i}`, output: "ok\n" }
      : i % 2 === 0
        ? { type: "user_message", content: [{ type: "text", text: `Question ${i}` }] }
        : { type: "agent_message", content: [{ type: "text", text: paragraph.repeat(1 + (i % 4)) }] };
  const build = [];
  for (let i = 0; i < entries - 1; i++) build.push({ seq: i + 1, at_ms: 1e6 + i * 1000, payload: { type: "item_completed", item_id: `i${i}`, payload: payloadFor(i) } });
  build.push({ seq: entries, at_ms: 1e6 + entries * 1000, payload: { type: "item_started", item_id: "live", payload: { type: "agent_message", content: [] } } });
  const batches = [];
  for (let k = 0; k < deltas / batch; k++) {
    const list = [];
    for (let j = 0; j < batch; j++) {
      const seq = entries + 1 + k * batch + j;
      list.push({ seq, payload: { type: "item_delta", item_id: "live", delta: { type: "text", text: j === batch - 1 ? "word\n\n" : "word " } } });
    }
    batches.push(list);
  }
  const options = { compact: false, running: true };
  let state = { timeline: m.emptyTimeline(), seq: null };
  let t = performance.now();
  for (let i = 0; i < build.length; i += 300) state = m.reduceTimeline(state, { type: "replay", events: build.slice(i, i + 300) });
  let blocks = m.blocksOf(state.timeline.entries);
  let groups = m.groupActivity(blocks);
  let rows = m.rowsOf(groups, options);
  const buildMs = performance.now() - t;
  const start = state;

  t = performance.now();
  for (const list of batches) state = m.reduceTimeline(state, { type: "replay", events: list, seq: list[list.length - 1].seq });
  const reducerMs = performance.now() - t;

  state = start;
  t = performance.now();
  for (const list of batches) {
    state = m.reduceTimeline(state, { type: "replay", events: list, seq: list[list.length - 1].seq });
    blocks = m.blocksOf(state.timeline.entries, blocks);
    groups = m.groupActivity(blocks, groups);
    rows = m.rowsOf(groups, options, rows);
  }
  const pipelineMs = performance.now() - t;
  return { entries: state.timeline.entries.length, rows: rows.length, buildMs, reducerMs, pipelineMs };
}

/** Runs in the page: a snapshot of a whole chat pushed into the transcript's subscription. */
function pushSnapshot({ subscription, entries }) {
  const double = /** @type {any} */ (window).__KEST_DOUBLE__;
  const register = [...double.calls].reverse().find((c) => c.cmd === "gw_events_register");
  const channel = Number(/^__CHANNEL__:(\d+)$/.exec(String(register.args.channel))[1]);
  const paragraph = "The agent traced the failure to the cache layer, which keeps a stale entry after a reload. ";
  const items = [];
  for (let i = 0; i < entries; i++) {
    const payload =
      i % 5 === 4
        ? { type: "command_exec", command: `npm test -- part${i}`, output: "ok\n" }
        : i % 2 === 0
          ? { type: "user_message", content: [{ type: "text", text: `Question ${i}: can you look at this?` }] }
          : { type: "agent_message", content: [{ type: "text", text: `Answer ${i}.\n\n${paragraph.repeat(1 + (i % 4))}\n\n- a point\n- another point\n\n\`\`\`ts\nconst x = ${i};\n\`\`\`` }] };
    items.push({ item_id: `i${i}`, payload, streaming: false, started_at_ms: 1e6 + i * 1000, ended_at_ms: 1e6 + i * 1000 + 500 });
  }
  const batch = [{ host_id: "local", method: "snapshot", params: { subscription_id: subscription, event_seq: entries, session: { items, meta: { state: "idle" } } } }];
  const t0 = performance.now();
  double.push(channel, batch);
  return t0;
}

/** Runs in the page: scrolls the transcript from one end to the other, measuring every frame. */
function scrollThrough({ step, down }) {
  return new Promise((resolve) => {
    const el = /** @type {HTMLElement} */ (document.querySelector("[data-scroller]"));
    const frames = [];
    let last = performance.now();
    const started = last;
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      const before = el.scrollTop;
      el.scrollTop = down ? before + step : before - step;
      const done = down ? el.scrollTop + el.clientHeight >= el.scrollHeight - 1 : el.scrollTop <= 0;
      if (done || frames.length > 20_000) {
        const sorted = [...frames].sort((a, b) => a - b);
        resolve({
          frames: frames.length,
          totalMs: now - started,
          maxMs: sorted[sorted.length - 1],
          p95Ms: sorted[Math.floor(sorted.length * 0.95)],
          over50: frames.filter((f) => f > 50).length,
          longAt: frames.flatMap((f, i) => (f > 50 ? [`#${i}: ${f.toFixed(0)} ms`] : [])).slice(0, 12),
          height: el.scrollHeight,
        });
        return;
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

const out = mkdtempSync(join(tmpdir(), "kest-transcript-bench-"));
const document = await buildFixture(out);
const site = await serveDirectory(out, cspHeaderFromFile(join(FRONTEND, "csp.json")));
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
/** One whole run in a fresh page with the CPU slowed down `rate` times; answers its figures. */
async function runAt(rate) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 750 } });
  try {
    const page = await context.newPage();
    page.on("pageerror", (error) => console.error("page error:", error.message));
    const shell = await installBridgeDouble(page, {
      gw_events_register: { result: null },
      gw_request: [
        { when: { method: "session.attach" }, result: { subscription_id: "ignored" } },
        { when: { method: "session.get" }, result: { session: { id: "s1", title: "Benchmark chat" } } },
        { when: { method: "capabilities.get" }, result: { capabilities: {} } },
        { when: { method: "session.detach" }, result: {} },
      ],
    });
    // The slowdown is set before the page loads: a session attached to a loaded page stalls its drawing.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate });
    await page.goto(`${site.origin}/${document}`);
    console.log(`CPU ${rate === 1 ? "at full speed" : `slowed down ${rate} times`}:`);

    const model = await page.evaluate(modelBench, { entries: ENTRIES, deltas: DELTAS, batch: BATCH });
    console.log(`model: ${model.entries} entries, ${model.rows} rows`);
    console.log(`  building the chat (reducer in batches of 300, then blocks, groups, rows): ${model.buildMs.toFixed(0)} ms`);
    console.log(`  ${DELTAS} deltas, reducer only: ${model.reducerMs.toFixed(0)} ms (${Math.round((DELTAS / model.reducerMs) * 1000).toLocaleString("en")} deltas/s)`);
    console.log(`  ${DELTAS} deltas, reducer + incremental blocks, groups and rows: ${model.pipelineMs.toFixed(0)} ms (${Math.round((DELTAS / model.pipelineMs) * 1000).toLocaleString("en")} deltas/s)`);

    let subscription;
    for (let i = 0; i < 200 && subscription === undefined; i++) {
      subscription = (await shell.calls("gw_request")).find((c) => c.args.method === "session.attach")?.args.params.subscription_id;
      if (subscription === undefined) await sleep(25);
    }
    if (subscription === undefined) throw new Error("the transcript never attached");
    const t0 = await page.evaluate(pushSnapshot, { subscription, entries: ENTRIES });
    let painted = null;
    for (let i = 0; i < 400 && painted === null; i++) {
      painted = await page.evaluate(() => /** @type {any} */ (window).__fixture.state.paintedAt);
      if (painted === null) await sleep(25);
    }
    if (painted === null) throw new Error("the chat never drew its rows");
    const firstRowsMs = painted - t0;
    console.log(`view: ${ENTRIES}-entry chat from its snapshot to the first drawn rows: ${firstRowsMs.toFixed(0)} ms`);
    // The page preloads the renderer when idle and every grammar 3 s later; scrolling is measured after.
    await sleep(6000 * Math.min(rate, 2));
    const scrolls = [];
    for (const [name, down] of [["bottom to top", false], ["top to bottom", true]]) {
      const scroll = await page.evaluate(scrollThrough, { step: 150, down });
      scrolls.push(scroll);
      console.log(
        `  scrolling ${name} (${scroll.height} px, 150 px a frame): ${scroll.frames} frames in ${scroll.totalMs.toFixed(0)} ms, ` +
          `longest ${scroll.maxMs.toFixed(1)} ms, p95 ${scroll.p95Ms.toFixed(1)} ms, ${scroll.over50} over 50 ms` +
          (scroll.over50 > 0 ? ` (${scroll.longAt.join(", ")})` : ""),
      );
    }
    return {
      rate,
      pipelineMs: model.pipelineMs,
      firstRowsMs,
      maxMs: Math.max(...scrolls.map((s) => s.maxMs)),
      p95Ms: Math.max(...scrolls.map((s) => s.p95Ms)),
      over50: scrolls.reduce((n, s) => n + s.over50, 0),
    };
  } finally {
    await context.close().catch(() => {});
  }
}

try {
  const results = [];
  for (const rate of RATES) results.push(await runAt(rate));
  console.log("summary:");
  for (const r of results) {
    console.log(
      `  CPU x${r.rate}: ${DELTAS} deltas ${r.pipelineMs.toFixed(0)} ms (goal < ${r.rate === 1 ? 300 : 1000} ms); ` +
        `first rows ${r.firstRowsMs.toFixed(0)} ms; scrolling p95 ${r.p95Ms.toFixed(1)} ms, longest frame ${r.maxMs.toFixed(1)} ms, ` +
        `${r.over50} frames over 50 ms (goal 0)`,
    );
  }
} finally {
  await browser.close().catch(() => {});
  await site.close();
  rmSync(out, { recursive: true, force: true });
}
