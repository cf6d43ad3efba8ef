// @ts-check
// From a prompt to its first streamed word on the screen, in Debian's Chromium, on the built page
// against the bridge double with a small gateway inside the page that streams like the stand-in
// daemon's scripted agent (the prompt, then an answer a few words a delta, one delta every PACE_MS):
//   1. in an open chat: the chat is open and drawn, the prompt is typed into its composer and sent;
//   2. in a new chat: the prompt is typed into the new-chat screen and sent; the screen creates the
//      chat, prompts it and opens it, and the chat attaches while the answer is already streaming.
// Each is timed from the Enter key to the frame that first shows the answer's first word, ROUNDS
// times (a fresh browser context each), alternating. The last lines give the medians and the ratio
// new / open. Goal: a new chat's first word within 1.2 x an open chat's.
//
//   cd frontend && npm ci && npm run build      # once
//   node bench/page/first_word.bench.mjs                    (from the repository root)
//   ROUNDS=9 PACE_MS=30 KEST_E2E_DIST=/tmp/dist node bench/page/first_word.bench.mjs
//   TRACE=1 ...     (also: each gateway request, the frames that first showed the chat screen,
//                    the transcript and the prompt, and the main thread's long tasks, in ms after
//                    the Enter key)
//   PROFILE=1 ...   (also: what the main thread ran, by function and by 100 ms by component; best
//                    on a build without minifying: npx vite build --minify false --outDir /tmp/dist)

import { builtPage, gatewayEvent, installBridgeDouble, launchChromium, LOCAL_HOST, median, servePage } from "./support.mjs";

const ROUNDS = Math.max(1, Number(process.env.ROUNDS ?? 7));
const PACE_MS = Math.max(0, Number(process.env.PACE_MS ?? 30));
const HOME = "/home/me";
const PROJECT = `${HOME}/project`;
const FIRST_WORD = "Zephyrine";
// PROFILE=1: what the page's main thread ran between the Enter key and the first word, by function
// (self time, the heaviest first); best on a build without minifying (vite build --minify false).
const PROFILE = process.env.PROFILE === "1";

/** @param {string} kind @param {any} profile */
function printProfile(kind, profile) {
  /** @type {Map<number, any>} */
  const nodes = new Map(profile.nodes.map((/** @type {any} */ n) => [n.id, n]));
  /** @type {Map<string, number>} */
  const self = new Map();
  const deltas = profile.timeDeltas;
  profile.samples.forEach((/** @type {number} */ id, /** @type {number} */ i) => {
    const f = nodes.get(id)?.callFrame;
    const name = `${f?.functionName || "(anonymous)"} ${String(f?.url ?? "").split("/").pop()}:${f?.lineNumber ?? 0}`;
    self.set(name, (self.get(name) ?? 0) + (deltas[i + 1] ?? 0) / 1000);
  });
  // And by 100 ms after the start, the components (capitalised functions) on the stacks sampled.
  /** @type {Map<number, number>} */
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  let at = 0;
  /** @type {Map<number, Map<string, number>>} */
  const buckets = new Map();
  profile.samples.forEach((/** @type {number} */ id, /** @type {number} */ i) => {
    at += (deltas[i] ?? 0) / 1000;
    const bucket = Math.floor(at / 100);
    const names = new Set();
    for (let n = id; n !== undefined; n = /** @type {number} */ (parent.get(n))) {
      const fn = nodes.get(n)?.callFrame?.functionName ?? "";
      if (/^[A-Z][A-Za-z]+$/.test(fn) || fn === "(garbage collector)" || fn === "(program)") names.add(fn);
    }
    const b = buckets.get(bucket) ?? new Map();
    for (const name of names) b.set(name, (b.get(name) ?? 0) + (deltas[i + 1] ?? 0) / 1000);
    buckets.set(bucket, b);
  });
  for (const [bucket, b] of [...buckets].sort((x, y) => x[0] - y[0]))
    console.log(`    ${String(bucket * 100).padStart(5)} ms: ${[...b].sort((x, y) => y[1] - x[1]).slice(0, 6).map(([n, ms]) => `${n} ${ms.toFixed(0)}`).join(", ")}`);
  const top = [...self].filter(([n]) => !n.startsWith("(idle)")).sort((a, b) => b[1] - a[1]).slice(0, 25);
  console.log(`  ${kind}: busy ${top.reduce((t, [, ms]) => t + ms, 0).toFixed(0)} ms in the top functions`);
  for (const [name, ms] of top) console.log(`    ${ms.toFixed(1).padStart(7)} ms  ${name}`);
}

/**
 * Runs inside the page before its scripts: the gateway. Sessions keep their items and events; an
 * attach sends a snapshot of the items (the last ones whole, a streaming one as far as it has come)
 * and then every new event, as the daemon does.
 * @param {{ pace: number, project: string, firstWord: string }} options
 */
function installGateway({ pace, project, firstWord }) {
  const w = /** @type {any} */ (window);
  const agent = { id: "scripted", display_name: "Scripted agent" };
  /** @type {Map<string, any>} */
  const sessions = new Map();
  let created = 0;
  const newSession = (/** @type {string} */ id, /** @type {string | null} */ title) => {
    const s = {
      record: { id, workspace_path: project, agent_info: agent, created_at_ms: Date.now(), last_prompt_ms: Date.now(), state: "idle", title, last_seq: 0 },
      items: /** @type {any[]} */ ([]),
      subscriptions: new Set(),
      nextItem: 1,
      turns: 0,
    };
    sessions.set(id, s);
    return s;
  };
  const old = newSession("s-old", "An earlier chat");
  old.items.push(
    { item_id: "i-1", turn: "t-0", payload: { type: "user_message", content: [{ type: "text", text: "The question of an earlier chat" }] }, streaming: false, started_at_ms: Date.now() - 60_000, ended_at_ms: Date.now() - 60_000 },
    { item_id: "i-2", turn: "t-0", payload: { type: "agent_message", content: [{ type: "text", text: "The answer of an earlier chat." }] }, streaming: false, started_at_ms: Date.now() - 59_000, ended_at_ms: Date.now() - 58_000 },
  );
  old.nextItem = 3;
  old.record.last_seq = 8;

  /** @param {any} double */
  const channelOf = (double) => {
    const register = [...double.calls].reverse().find((/** @type {any} */ c) => c.cmd === "gw_events_register");
    const match = /^__CHANNEL__:(\d+)$/.exec(String(register?.args?.channel));
    return match ? Number(match[1]) : null;
  };
  /** @param {any} s @param {any} payload */
  const emit = (s, payload) => {
    const double = w.__KEST_DOUBLE__;
    const seq = ++s.record.last_seq;
    const at = Date.now();
    const item = s.items.find((/** @type {any} */ i) => i.item_id === payload.item_id);
    if (payload.type === "item_started") s.items.push({ item_id: payload.item_id, turn: payload.turn, payload: structuredClone(payload.payload), streaming: true, started_at_ms: at });
    if (payload.type === "item_delta" && item) item.payload.content[0].text += payload.delta.text;
    if (payload.type === "item_completed" && item) Object.assign(item, { payload: structuredClone(payload.payload), streaming: false, ended_at_ms: at });
    if (payload.type === "state_changed") s.record.state = payload.state;
    const channel = channelOf(double);
    if (channel === null) return;
    const batch = [...s.subscriptions].map((id) => ({ host_id: "local", method: "event", params: { subscription_id: id, session_id: s.record.id, seq, event: { seq, at_ms: at, payload } } }));
    if (batch.length > 0) double.push(channel, batch);
  };
  const pause = () => new Promise((done) => setTimeout(done, pace));
  /** @param {any} s @param {string} text */
  const run = async (s, text) => {
    const turn = `t-${++s.turns}`;
    emit(s, { type: "state_changed", state: "running" });
    emit(s, { type: "turn_started", turn });
    const user = `i-${s.nextItem++}`;
    const prompt = { type: "user_message", content: [{ type: "text", text }] };
    emit(s, { type: "item_started", item_id: user, turn, payload: prompt });
    emit(s, { type: "item_completed", item_id: user, turn, payload: prompt });
    const reply = `${firstWord} is the first word of this answer, and a few more follow it here.`;
    const pieces = reply.match(/\S+\s*\S*\s*\S*\s*/g) ?? [reply];
    const answer = `i-${s.nextItem++}`;
    emit(s, { type: "item_started", item_id: answer, turn, payload: { type: "agent_message", content: [{ type: "text", text: "" }] } });
    for (const piece of pieces) {
      await pause();
      emit(s, { type: "item_delta", item_id: answer, delta: { type: "text", text: piece } });
    }
    emit(s, { type: "item_completed", item_id: answer, turn, payload: { type: "agent_message", content: [{ type: "text", text: reply }] } });
    emit(s, { type: "turn_completed", turn, usage: { input_tokens: 4, output_tokens: 16, total_tokens: 20 } });
    emit(s, { type: "state_changed", state: "idle" });
  };

  w.__KEST_DOUBLE_HANDLERS__ = {
    gw_request: (/** @type {any} */ args, /** @type {any} */ double) => {
      const { method, params } = args;
      (w.__gwTimes ??= []).push([method + (method.startsWith("session.attach") || method === "session.detach" ? `(${params.level ?? ""}:${String(params.subscription_id).slice(0, 4)})` : ""), Math.round(performance.now())]);
      switch (method) {
        case "session.list":
          if (params.since_version === sessions.size) return new Promise((done) => setTimeout(() => done({ list_version: sessions.size, unchanged: true }), 2000));
          return Promise.resolve({ sessions: [...sessions.values()].map((s) => s.record).reverse(), list_version: sessions.size });
        case "agents.list":
          return Promise.resolve({ agents: [agent], default_agent_id: "scripted" });
        case "vozozor.status":
          return Promise.resolve({ vozozores: [{ vozozor: "scripted", label: "Scripted agent", installed: true, auth: "yes" }] });
        case "vozozor.models":
          return Promise.resolve({ models: [], default_model: null, default_effort: null });
        case "vozozor.accounts_list":
          return Promise.resolve({ accounts: [], default_account: null });
        case "worktree.choice":
          return Promise.resolve({ git: false, mode: "folder" });
        case "workspace.list":
          return Promise.resolve({ workspaces: [] });
        case "session.create": {
          const s = newSession(`s-new-${++created}`, null);
          return Promise.resolve({ session: s.record });
        }
        case "session.prompt": {
          const s = sessions.get(params.session_id);
          if (!s) return Promise.reject({ type: "rpc", code: -32002, message: "no such session" });
          s.record.last_prompt_ms = Date.now();
          const text = params.content?.[0]?.text ?? "";
          setTimeout(() => void run(s, text), 0);
          return Promise.resolve({ turn_id: `t-${s.turns + 1}` });
        }
        case "session.attach": {
          const s = sessions.get(params.session_id);
          if (!s) return Promise.reject({ type: "rpc", code: -32002, message: "no such session" });
          s.subscriptions.add(params.subscription_id);
          const tail = s.items.slice(-(params.tail_items ?? 300));
          const session = { meta: s.record, pending: [], messages: [], items: structuredClone(tail), items_before: s.items.length - tail.length };
          const channel = channelOf(double);
          const seq = s.record.last_seq;
          // After the answer, as the daemon's first notification follows its reply.
          setTimeout(() => channel !== null && double.push(channel, [{ host_id: "local", method: "snapshot", params: { subscription_id: params.subscription_id, session_id: s.record.id, event_seq: seq, session } }]), 0);
          return Promise.resolve({ subscription_id: params.subscription_id });
        }
        case "session.detach":
          for (const s of sessions.values()) s.subscriptions.delete(params.subscription_id);
          return Promise.resolve({});
        case "session.get":
          return Promise.resolve({ session: sessions.get(params.session_id)?.record });
        case "capabilities.get":
          return Promise.resolve({ capabilities: { steer: false, set_model: false, model_options: [], efforts: [], commands: [] } });
        case "session.set_last_seen":
          return Promise.resolve({});
        case "approval.pending":
          return Promise.resolve({ pending: [] });
        default:
          return Promise.reject({ type: "rpc", code: -32601, message: `method not found: ${method}` });
      }
    },
  };
}

/**
 * Runs in the page: marks the Enter key's time and the first frame that shows `word` in a chat's
 * transcript; resolves to the milliseconds between them.
 * @param {string} word
 */
function watchFirstWord(word) {
  const w = /** @type {any} */ (window);
  w.__firstWordMs = null;
  {
    const resolve = (/** @type {number} */ ms) => (w.__firstWordMs = ms);
    let sentAt = /** @type {number | null} */ (null);
    window.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && sentAt === null) { sentAt = performance.now(); w.__sentAt = sentAt; }
    }, { capture: true });
    // The main thread's long tasks after the Enter key: the page's own gateway runs on that thread
    // too, so a long task holds up the answer's deltas as well as their drawing.
    const long = (w.__longTasks = /** @type {string[]} */ ([]));
    if (PerformanceObserver.supportedEntryTypes?.includes("longtask")) {
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (sentAt !== null && e.startTime >= sentAt - 1) long.push(`${Math.round(e.startTime - sentAt)}+${Math.round(e.duration)}`);
      }).observe({ type: "longtask" });
    }
    const marks = (w.__marks = /** @type {Record<string, number>} */ ({}));
    const mark = (/** @type {string} */ name, /** @type {boolean} */ when) => {
      if (when && sentAt !== null && marks[name] === undefined) marks[name] = Math.round(performance.now() - sentAt);
    };
    const look = () => {
      mark("chat screen", document.querySelector("main[data-chat]") !== null);
      mark("transcript", document.querySelector("[data-transcript]") !== null);
      mark("prompt shown", (/** @type {HTMLElement | null} */ (document.querySelector("[data-transcript]"))?.innerText ?? "").includes("hills today"));
      const shown = [...document.querySelectorAll("[data-transcript]")].some((t) => /** @type {HTMLElement} */ (t).innerText.includes(word));
      if (sentAt !== null && shown) resolve(performance.now() - sentAt);
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }
}

/** @param {import("playwright-core").Browser} browser @param {string} origin @param {"open" | "new"} kind */
async function measure(browser, origin, kind) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 750 }, colorScheme: "light" });
  try {
    const page = await context.newPage();
    page.on("pageerror", (error) => console.error("page error:", error.message));
    page.on("crash", () => console.error("the page crashed"));
    await page.addInitScript(installGateway, { pace: PACE_MS, project: PROJECT, firstWord: FIRST_WORD });
    await installBridgeDouble(page, {
      host_list: { result: [LOCAL_HOST] },
      last_gateway_update_failure: { result: null },
      gw_events_register: { result: null, push: { key: "channel", messages: [[gatewayEvent("local", "gateway.connected")]] } },
    });
    await page.goto(`${origin}/`);
    await page.locator("[data-new-chat]").waitFor({ timeout: 30_000 });
    const composer = page.getByRole("textbox", { name: "Message" });
    if (kind === "open") {
      const row = page.locator('[data-rail-item="chat"][aria-label^="An earlier chat,"]');
      await row.click({ timeout: 30_000 });
      await page.waitForFunction(() => document.querySelector("[data-transcript]")?.textContent?.includes("The answer of an earlier chat."), null, { timeout: 30_000 });
    } else {
      await page.waitForFunction(() => document.querySelector("[data-agent-label]")?.textContent === "Scripted agent", null, { timeout: 30_000 });
    }
    await composer.waitFor({ timeout: 30_000 });
    await composer.fill("What is the weather like in the hills today?");
    // The composer takes the text once it is drawn; the send button tells.
    await page.waitForFunction(() => !document.querySelector('button[aria-label="Send"]')?.hasAttribute("disabled"), null, { timeout: 10_000 }).catch(() => {});
    await page.evaluate(watchFirstWord, FIRST_WORD);
    const cdp = PROFILE ? await context.newCDPSession(page) : null;
    if (cdp) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
      await cdp.send("Profiler.start");
    }
    await composer.press("Enter");
    const shown = await page.waitForFunction(() => /** @type {any} */ (window).__firstWordMs, null, { timeout: 60_000 });
    if (cdp) printProfile(kind, (await cdp.send("Profiler.stop")).profile);
    if (process.env.TRACE === "1") {
      const trace = await page.evaluate(() => { const w = /** @type {any} */ (window); return (w.__gwTimes ?? []).filter((/** @type {any} */ t) => t[1] >= w.__sentAt - 5).map((/** @type {any} */ [m, t]) => `${m}@${Math.round(t - w.__sentAt)}`); });
      console.log(`  ${kind}: ${trace.join(" ")}`);
      console.log(`  ${kind}: frames ${JSON.stringify(await page.evaluate(() => /** @type {any} */ (window).__marks))}`);
      console.log(`  ${kind}: long tasks ${(await page.evaluate(() => /** @type {any} */ (window).__longTasks)).join(" ") || "none"}`);
    }
    return /** @type {number} */ (await shown.jsonValue());
  } finally {
    await context.close();
  }
}

const site = await servePage(builtPage());
const browser = await launchChromium();
const wentAway = () => console.error("the browser went away");
browser.on("disconnected", wentAway);
try {
  /** @type {{ open: number[], new: number[] }} */
  const times = { open: [], new: [] };
  // A first look at each warms the browser's caches of the page's files; it is not counted.
  await measure(browser, site.origin, "open");
  await measure(browser, site.origin, "new");
  for (let round = 1; round <= ROUNDS; round++) {
    for (const kind of /** @type {const} */ (["open", "new"])) {
      const ms = await measure(browser, site.origin, kind);
      times[kind].push(ms);
      console.log(`round ${round}: ${kind === "open" ? "open chat" : "new chat "} ${ms.toFixed(0)} ms`);
    }
  }
  const open = median(times.open);
  const fresh = median(times.new);
  console.log(`prompt to first streamed word, median of ${ROUNDS} (the agent streams a delta every ${PACE_MS} ms):`);
  console.log(`  open chat ${open.toFixed(0)} ms (${Math.min(...times.open).toFixed(0)}-${Math.max(...times.open).toFixed(0)})`);
  console.log(`  new chat  ${fresh.toFixed(0)} ms (${Math.min(...times.new).toFixed(0)}-${Math.max(...times.new).toFixed(0)})`);
  console.log(`  ratio new / open ${(fresh / open).toFixed(2)} (goal <= 1.20)`);
} finally {
  // Closed here on purpose: only a browser that goes before the end is worth a word.
  browser.off("disconnected", wentAway);
  await browser.close().catch(() => {});
  await site.close();
}
