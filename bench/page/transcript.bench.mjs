// @ts-check
// Benchmark of a chat's transcript on the page, in Debian's Chromium:
//   1. the model: a 10,000-entry chat, then 100,000 streamed text deltas in batches of 100 (one
//      batch per 33 ms window of the live transcript), each batch through the reducer and the
//      incremental blocks, groups and rows, as the view derives them;
//   2. the view: time from the snapshot of a 10,000-entry chat to its first drawn rows;
//   3. scrolling that chat from the bottom to the top and back, frame by frame, with the longest
//      frame and the count of frames over 50 ms.
// The page is the transcript fixture (frontend/src/features/transcript/fixture/), built from the sources with
// the page's own Vite configuration and served under its content security policy.
// The whole run is made twice, in a fresh page each time: at the machine's own speed, and with the
// page's CPU slowed down four times (a loaded machine or a slow laptop). The last lines sum both up.
//
//   cd frontend && npm ci            # once
//   node bench/page/transcript.bench.mjs            (from the repository root)
//   CHROMIUM=/path/to/chromium node bench/page/transcript.bench.mjs
//   RATES=1 node bench/page/transcript.bench.mjs    (only the given CPU slowdowns, comma separated)
//   TRACE=1 node bench/page/transcript.bench.mjs    (also: what the main thread did in each long frame
//                                                    of the first scroll, from Chromium's tracing, by
//                                                    function and by task, and its style and layout passes
//                                                    by the function that forced each; the fixture is built unminified
//                                                    and that scroll stops after TRACE_FRAMES frames, 1500)
//
// Goals: 100,000 deltas through the pipeline in under 300 ms, under a second slowed down four
// times; no frame over 50 ms while scrolling.

import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { fixtureShell } from "./support.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
const FRONTEND = join(HERE, "..", "..", "frontend");
const { chromium } = createRequire(join(FRONTEND, "package.json"))("playwright-core");
const { buildFixture } = await import(join(FRONTEND, "src/features/transcript/fixture/build.mjs"));
const { installBridgeDouble } = await import(join(FRONTEND, "e2e/bridge-double.mjs"));
const { serveDirectory } = await import(join(FRONTEND, "e2e/serve.mjs"));
const { cspHeaderFromFile } = await import(join(FRONTEND, "e2e/csp.mjs"));

const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const ENTRIES = 10_000;
const DELTAS = 100_000;
const BATCH = 100;
const RATES = (process.env.RATES ?? "1,4").split(",").map(Number).filter((r) => r >= 1);
const TRACE = process.env.TRACE === "1";
// Frames of the traced scroll: the trace of a whole scroll would run to gigabytes.
const TRACE_FRAMES = Number(process.env.TRACE_FRAMES ?? 1500);
const LONG_FRAME = "kest-long-frame";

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
function scrollThrough({ step, down, maxFrames, mark }) {
  return new Promise((resolve) => {
    const el = /** @type {HTMLElement} */ (document.querySelector("[data-scroller]"));
    const frames = [];
    let last = performance.now();
    const started = last;
    const tick = (now) => {
      frames.push(now - last);
      // Marked for the trace: its user timing places the frame on the trace's clock.
      if (mark && now - last > 50) performance.measure(mark, { start: last, end: now });
      last = now;
      const before = el.scrollTop;
      el.scrollTop = down ? before + step : before - step;
      const done = down ? el.scrollTop + el.clientHeight >= el.scrollHeight - 1 : el.scrollTop <= 0;
      if (done || frames.length > maxFrames) {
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

const TRACE_CATEGORIES = [
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "v8.execute",
  "blink.user_timing",
  "disabled-by-default-v8.cpu_profiler",
  "toplevel",
];
// Tasks of the main thread that only hold others.
const CONTAINERS = new Set(["RunTask", "ThreadControllerImpl::RunTask", "RunMicrotasks"]);

/**
 * What the renderer's main thread did during each long frame marked in a trace: the CPU profile's
 * samples by function (own time) and the timeline's events by name, summed over all long frames,
 * with the three costliest functions of the first frames.
 * @param {{ traceEvents: any[] } | any[]} trace
 * @returns {string[]}
 */
function longFrameReport(trace) {
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  const main = events.find((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain" && events.some((m) => m.name === LONG_FRAME && m.pid === e.pid));
  if (main === undefined) return ["no renderer main thread in the trace"];
  const onMain = (/** @type {any} */ e) => e.pid === main.pid && e.tid === main.tid;
  /** @type {Array<[number, number]>} */
  const windows = [];
  const opened = new Map();
  for (const e of events) {
    if (e.name !== LONG_FRAME || e.pid !== main.pid) continue;
    const id = e.id2?.local ?? e.id;
    if (e.ph === "b") opened.set(id, e.ts);
    else if (e.ph === "e" && opened.has(id)) windows.push([opened.get(id), e.ts]);
  }
  windows.sort((a, b) => a[0] - b[0]);
  if (windows.length === 0) return ["no long frames"];
  const windowOf = (/** @type {number} */ ts) => {
    let lo = 0;
    let hi = windows.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if ((windows[mid])[0] <= ts) lo = mid;
      else hi = mid - 1;
    }
    const w = windows[lo];
    return ts >= w[0] && ts <= w[1] ? lo : -1;
  };

  // Samples: one profile per thread, its nodes and samples spread over chunks.
  const nodes = new Map();
  const parents = new Map();
  const byFunction = new Map();
  const inclusive = new Map();
  const perWindow = windows.map(() => new Map());
  const starts = new Map();
  for (const e of events) if (e.name === "Profile" && onMain(e)) starts.set(e.id, e.args.data.startTime);
  const clocks = new Map(starts);
  for (const e of events) {
    if (e.name !== "ProfileChunk" || !starts.has(e.id)) continue;
    const profile = e.args.data.cpuProfile ?? {};
    for (const n of profile.nodes ?? []) {
      const f = n.callFrame;
      const where = f.url ? `${f.url.split("/").pop()}:${f.lineNumber + 1}` : "";
      nodes.set(`${e.id}:${n.id}`, `${f.functionName || "(anonymous)"}${where ? ` ${where}` : ""}`);
      if (n.parent !== undefined) parents.set(`${e.id}:${n.id}`, `${e.id}:${n.parent}`);
    }
    const samples = profile.samples ?? [];
    const deltas = e.args.data.timeDeltas ?? [];
    let ts = clocks.get(e.id);
    for (let i = 0; i < samples.length; i++) {
      const next = ts + (deltas[i] ?? 0);
      const k = windowOf(next);
      if (k >= 0) {
        const name = nodes.get(`${e.id}:${samples[i]}`) ?? "?";
        const spent = next - ts;
        byFunction.set(name, (byFunction.get(name) ?? 0) + spent);
        const seen = new Set();
        for (let at = `${e.id}:${samples[i]}`; at !== undefined; at = parents.get(at)) {
          const caller = nodes.get(at) ?? "?";
          if (seen.has(caller)) continue;
          seen.add(caller);
          inclusive.set(caller, (inclusive.get(caller) ?? 0) + spent);
        }
        perWindow[k].set(name, (perWindow[k].get(name) ?? 0) + spent);
      }
      ts = next;
    }
    clocks.set(e.id, ts);
  }

  // Timeline events on the main thread, clipped to the frames.
  const byEvent = new Map();
  for (const e of events) {
    if (e.ph !== "X" || !onMain(e) || CONTAINERS.has(e.name) || e.dur === undefined) continue;
    for (let k = Math.max(0, windowOf(e.ts)); k < windows.length && windows[k][0] < e.ts + e.dur; k++) {
      const [a, b] = windows[k];
      const spent = Math.min(b, e.ts + e.dur) - Math.max(a, e.ts);
      if (spent > 0) byEvent.set(e.name, (byEvent.get(e.name) ?? 0) + spent);
    }
  }
  // Style and layout passes over the whole traced scroll, by the script function that forced each
  // (the innermost call around it) or the frame's own: a read of the layout only costs a pass of
  // its own when something changes the page again before the next pass.
  /** @type {Map<string, { us: number, count: number }>} */
  const passes = new Map();
  /** @type {any[]} */
  const around = [];
  const timeline = events.filter((e) => e.ph === "X" && onMain(e) && e.dur !== undefined).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  for (const e of timeline) {
    while (around.length > 0 && around[around.length - 1].ts + around[around.length - 1].dur <= e.ts) around.pop();
    if (e.name === "Layout" || e.name === "UpdateLayoutTree") {
      const call = around.findLast((c) => c.name === "FunctionCall")?.args?.data;
      const by = call === undefined ? "the frame" : `${call.functionName || "(anonymous)"} ${String(call.url ?? "").split("/").pop()}:${call.lineNumber}`;
      const name = `${e.name === "Layout" ? "layout" : "style"} forced by ${by}`;
      const pass = passes.get(name) ?? { us: 0, count: 0 };
      pass.us += e.tdur ?? e.dur;
      pass.count += 1;
      passes.set(name, pass);
    }
    around.push(e);
  }
  // The main thread's CPU time in its tasks over the whole traced scroll: unlike frame times, it
  // hardly depends on what else the machine runs (the slowdown itself is not CPU time).
  let busy = 0;
  let longTasks = 0;
  let coveredTo = -Infinity;
  for (const e of events.filter((t) => t.ph === "X" && onMain(t) && CONTAINERS.has(t.name) && typeof t.tdur === "number").sort((a, b) => a.ts - b.ts)) {
    if (e.ts < coveredTo) continue;
    coveredTo = e.ts + e.dur;
    busy += e.tdur;
    if (e.tdur > 16_000) longTasks += 1;
  }
  const total = windows.reduce((n, [a, b]) => n + (b - a), 0);
  const ms = (/** @type {number} */ us) => `${(us / 1000).toFixed(1)} ms`;
  const top = (/** @type {Map<string, number>} */ m, /** @type {number} */ n) => [...m].sort((a, b) => b[1] - a[1]).slice(0, n);
  const lines = [`main thread: ${ms(busy)} of CPU time in its tasks, ${longTasks} tasks over 16 ms of CPU`, `${windows.length} long frames, ${ms(total)} in all`];
  lines.push("own time by function (CPU profile):");
  for (const [name, us] of top(byFunction, 25)) lines.push(`  ${ms(us).padStart(10)}  ${name}`);
  lines.push("time by function with its callees (CPU profile):");
  for (const [name, us] of top(inclusive, 40)) lines.push(`  ${ms(us).padStart(10)}  ${name}`);
  lines.push("time by timeline event (nested events counted in each):");
  for (const [name, us] of top(byEvent, 15)) lines.push(`  ${ms(us).padStart(10)}  ${name}`);
  lines.push("style and layout passes over the traced scroll, CPU time and count:");
  for (const [name, pass] of [...passes].sort((a, b) => b[1].us - a[1].us).slice(0, 10)) lines.push(`  ${ms(pass.us).padStart(10)}  ${String(pass.count).padStart(5)}  ${name}`);
  lines.push("first long frames, their costliest functions:");
  windows.slice(0, 8).forEach(([a, b], k) =>
    lines.push(`  ${ms(b - a)}: ${top(perWindow[k], 3).map(([name, us]) => `${name} ${ms(us)}`).join("; ")}`),
  );
  return lines;
}

const out = mkdtempSync(join(tmpdir(), "kest-transcript-bench-"));
const document = await buildFixture(out, { minify: !TRACE });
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
    const shell = await installBridgeDouble(page, fixtureShell("Benchmark chat"));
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
      const traced = TRACE && scrolls.length === 0;
      if (traced) await browser.startTracing(page, { categories: TRACE_CATEGORIES });
      const scroll = await page.evaluate(scrollThrough, { step: 150, down, maxFrames: traced ? TRACE_FRAMES : 20_000, mark: traced ? LONG_FRAME : null });
      if (traced) {
        console.log(`  trace of the first ${scroll.frames} frames scrolling ${name}:`);
        for (const line of longFrameReport(JSON.parse((await browser.stopTracing()).toString("utf8")))) console.log(`    ${line}`);
      }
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
