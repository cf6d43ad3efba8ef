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
//
// SCENARIO=soak is a long session on the built page (frontend/dist, or KEST_E2E_DIST) against a
// gateway inside the page: CHATS chats (50) opened one after another from the sidebar, each
// streaming EVENTS events (2,000) while it is open, in ROUNDS rounds (5), then IDLE seconds (120).
// It prints the heap used and committed, the document's nodes and listeners after the first chat,
// after each round and after the idle time, and last what the heap kept after the last round that
// it did not after the first: the kinds that grew, the new objects by kind and the paths that hold
// them. PROBE=1 also prints, at each step, the elements by region and the query cache's entries;
// POINTER=1 clicks the chats with the pointer (the native benchmark clicks them from a script).
//
//   cd frontend && npm run build && cd .. && SCENARIO=soak CHATS=20 ROUNDS=4 IDLE=5 node bench/page/heap.bench.mjs
//
// SCENARIO=leave lists CHATS short chats and a long chat of TURNS turns on the built page, opens the
// long chat, scrolls it to its first message and back, opens a short chat and waits IDLE seconds
// (60): what the heap keeps then against the list drawn, and what holds it.

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { builtPage, fixtureShell, FRONTEND, gatewayEvent, installBridgeDouble, launchChromium, LOCAL_HOST, servePage } from "./support.mjs";

const { buildFixture } = await import(join(FRONTEND, "src/features/transcript/fixture/build.mjs"));

const TURNS = Math.max(1, Number(process.env.TURNS ?? 3225));

/** What a long chat's answers are made of, twenty in turn an answer; handed to the page's scripts. */
const SENTENCES = [
  "The agent traced the failure to the cache layer, which keeps a stale entry after a reload. ",
  "It read the module that builds the keys and found two callers that disagree on the order. ",
  "A test now covers the reload path, and the fix makes both callers share one helper. ",
  "The build passes on a clean checkout; the old workaround in the loader is gone. ",
];

/** Runs in the page: the chat's snapshot pushed into the transcript's subscription. */
function pushSnapshot({ subscription, turns, sentences }) {
  const double = /** @type {any} */ (window).__KEST_DOUBLE__;
  const register = [...double.calls].reverse().find((c) => c.cmd === "gw_events_register");
  const channel = Number(/^__CHANNEL__:(\d+)$/.exec(String(register.args.channel))[1]);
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
    // The fixture's scroller, or in the app the transcript's nearest scrolling box.
    let el = /** @type {HTMLElement | null} */ (document.querySelector("[data-scroller]") ?? document.querySelector("[data-transcript]"));
    while (el && !el.matches("[data-scroller]") && !/(auto|scroll)/.test(getComputedStyle(el).overflowY)) el = el.parentElement;
    if (!el) return resolve(0);
    const box = el;
    let frames = 0;
    const tick = () => {
      frames++;
      box.scrollTop = down ? box.scrollTop + box.clientHeight : box.scrollTop - box.clientHeight;
      const done = down ? box.scrollTop + box.clientHeight >= box.scrollHeight - 1 : box.scrollTop <= 0;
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

const SCENARIO = process.env.SCENARIO ?? "long";

/**
 * Runs inside the page before its scripts (soak): a gateway with `chats` chats of one short turn
 * each, five to a project, and a scripted agent that runs the prompts given to
 * `window.__soakGateway.prompt` one after another: each turn the prompt, an answer streamed a few
 * words a delta, a command with its output streamed a line at a time, the usage and the end, about
 * as many events as the stand-in daemon's agent makes. Events go out as fast as the page takes
 * them, the page getting a task between every few.
 * With `longTurns`, one more chat, "Long chat", has that many turns of a prompt, an answer of twenty
 * sentences and a command with its output, as the memory benchmark's long chat, kept whole (its
 * earlier items come a page at a time).
 * @param {{ chats: number, longTurns?: number }} options
 */
function installSoakGateway({ chats, longTurns = 0, sentences = /** @type {string[]} */ ([]) }) {
  const w = /** @type {any} */ (window);
  const agent = { id: "scripted", display_name: "Scripted agent" };
  /** @type {Map<string, any>} */
  const sessions = new Map();
  const began = Date.now() - 3_600_000;
  for (let k = 1; k <= chats; k++) {
    const id = `soak-${k}`;
    const project = `/home/me/work/project-${String(Math.ceil(k / 5)).padStart(2, "0")}`;
    const at = began + k * 1000;
    const s = {
      record: { id, workspace_path: project, agent_info: agent, created_at_ms: at, last_prompt_ms: at, state: "idle", title: `Soak chat ${k}`, last_seq: 8 },
      items: [
        { item_id: "i-1", turn: "t-0", payload: { type: "user_message", content: [{ type: "text", text: `The first question of soak chat ${k}` }] }, streaming: false, started_at_ms: at, ended_at_ms: at },
        { item_id: "i-2", turn: "t-0", payload: { type: "agent_message", content: [{ type: "text", text: `The first answer of soak chat ${k}.` }] }, streaming: false, started_at_ms: at + 100, ended_at_ms: at + 900 },
      ],
      subscriptions: new Set(),
      nextItem: 3,
      turns: 0,
      queue: /** @type {string[]} */ ([]),
      running: false,
      usage: 0,
      dropped: 0,
    };
    sessions.set(id, s);
  }
  if (longTurns > 0) {
    const at = began - 1000;
    const items = [];
    for (let t = 1; t <= longTurns; t++) {
      const turn = `turn-${t}`;
      const item = (/** @type {any} */ payload) => items.push({ item_id: `item-${items.length + 1}`, turn, payload, streaming: false, started_at_ms: at + t, ended_at_ms: at + t });
      item({ type: "user_message", content: [{ type: "text", text: t === 1 ? "The first question of Long chat" : `Question ${t} of Long chat` }] });
      let answer = "";
      for (let i = 0; i < 20; i++) answer += sentences[(t + i) % 4];
      item({ type: "agent_message", content: [{ type: "text", text: answer }] });
      item({ type: "command_exec", command: `npm test -- part${t}`, cwd: "/home/me/work/long", output: `suite 1 of part ${t}: ok\nsuite 2 of part ${t}: ok\n`, exit_code: 0 });
    }
    sessions.set("long", {
      record: { id: "long", workspace_path: "/home/me/work/long", agent_info: agent, created_at_ms: at, last_prompt_ms: at, state: "idle", title: "Long chat", last_seq: longTurns * 31 },
      items, subscriptions: new Set(), nextItem: items.length + 1, turns: longTurns, queue: [], running: false, usage: 0, dropped: 0, whole: true,
    });
  }
  let channel = /** @type {number | null} */ (null);
  let version = 1;
  // A task, not a timer (timers nested deeper than a few are held to 4 ms); one port for all.
  const port = new MessageChannel();
  /** @type {(() => void)[]} */
  const waiting = [];
  port.port1.onmessage = () => waiting.shift()?.();
  const task = () => new Promise((done) => { waiting.push(() => done(undefined)); port.port2.postMessage(null); });
  let sent = 0;
  /** @param {any} s @param {any} payload */
  const emit = async (s, payload) => {
    const seq = ++s.record.last_seq;
    const at = Date.now();
    const item = s.items.find((/** @type {any} */ i) => i.item_id === payload.item_id);
    if (payload.type === "item_started") s.items.push({ item_id: payload.item_id, turn: payload.turn, payload: structuredClone(payload.payload), streaming: true, started_at_ms: at });
    if (payload.type === "item_delta" && item) {
      if (item.payload.type === "command_exec") item.payload.output += payload.delta.text;
      else item.payload.content[0].text += payload.delta.text;
    }
    if (payload.type === "item_completed" && item) Object.assign(item, { payload: structuredClone(payload.payload), streaming: false, ended_at_ms: at });
    if (payload.type === "state_changed") s.record.state = payload.state;
    // The daemon's copy lives in another process: only the last turns are kept here (enough for
    // an attach's snapshot), so that the page's heap holds what the page keeps.
    if (!s.whole && s.items.length > 12) s.dropped += s.items.splice(0, s.items.length - 9).length;
    const batch = [...s.subscriptions].map((id) => ({ host_id: "local", method: "event", params: { subscription_id: id, session_id: s.record.id, seq, event: { seq, at_ms: at, payload } } }));
    if (batch.length > 0 && channel !== null) w.__KEST_DOUBLE__.push(channel, batch);
    if (++sent % 8 === 0) await task();
  };
  const words = "The hills stay dry this morning with a light wind from the west, and the clouds that came in overnight lift by noon; the paths are firm, the streams run low and the evening turns cool.".split(" ");
  /** @param {any} s @param {string} text */
  const turn = async (s, text) => {
    const turn = `t-${++s.turns}`;
    await emit(s, { type: "state_changed", state: "running" });
    await emit(s, { type: "turn_started", turn });
    const user = `i-${s.nextItem++}`;
    const prompt = { type: "user_message", content: [{ type: "text", text }] };
    await emit(s, { type: "item_started", item_id: user, turn, payload: prompt });
    await emit(s, { type: "item_completed", item_id: user, turn, payload: prompt });
    const reply = `You asked: \u201c${text}\u201d. ${words.join(" ")}`;
    const pieces = reply.match(/\S+\s*\S*\s*\S*\s*/g) ?? [reply];
    const answer = `i-${s.nextItem++}`;
    await emit(s, { type: "item_started", item_id: answer, turn, payload: { type: "agent_message", content: [{ type: "text", text: "" }] } });
    for (const piece of pieces) await emit(s, { type: "item_delta", item_id: answer, delta: { type: "text", text: piece } });
    await emit(s, { type: "item_completed", item_id: answer, turn, payload: { type: "agent_message", content: [{ type: "text", text: reply }] } });
    const cwd = s.record.workspace_path;
    const lines = [`checking ${cwd}\n`, `the prompt has ${text.split(/\s+/).length} words\n`, "all good\n"];
    const command = `i-${s.nextItem++}`;
    await emit(s, { type: "item_started", item_id: command, turn, payload: { type: "command_exec", command: "scripted-check --workspace .", cwd, output: "" } });
    for (const line of lines) await emit(s, { type: "item_delta", item_id: command, delta: { type: "output", text: line } });
    await emit(s, { type: "item_completed", item_id: command, turn, payload: { type: "command_exec", command: "scripted-check --workspace .", cwd, output: lines.join(""), exit_code: 0 } });
    s.usage += 80;
    await emit(s, { type: "session_usage", usage: { context_tokens: s.usage, context_window: 200000, input_tokens: s.usage / 4, output_tokens: (s.usage * 3) / 4, cache_read_tokens: 0, cache_write_tokens: 0, total_tokens: s.usage } });
    await emit(s, { type: "turn_completed", turn, usage: { input_tokens: 20, output_tokens: 60, total_tokens: 80 } });
    await emit(s, { type: "state_changed", state: "idle" });
  };
  /** @param {any} s */
  const drain = async (s) => {
    if (s.running) return;
    s.running = true;
    while (s.queue.length > 0) await turn(s, s.queue.shift());
    s.running = false;
  };
  w.__soakGateway = {
    /** @param {string} id @param {string} text */
    prompt: (id, text) => {
      const s = sessions.get(id);
      s.record.last_prompt_ms = Date.now();
      version++;
      s.queue.push(text);
      void drain(s);
    },
    /** @param {string} id */
    idle: (id) => { const s = sessions.get(id); return !s.running && s.queue.length === 0; },
    /** @param {string} id */
    lastSeq: (id) => sessions.get(id).record.last_seq,
  };
  w.__KEST_DOUBLE_HANDLERS__ = {
    gw_events_register: (/** @type {any} */ args) => {
      const match = /^__CHANNEL__:(\d+)$/.exec(String(args?.channel));
      if (match) channel = Number(match[1]);
      return undefined;
    },
    gw_request: (/** @type {any} */ args) => {
      const { method, params } = args;
      switch (method) {
        case "session.list":
          if (params.since_version === version) return new Promise((done) => setTimeout(() => done({ list_version: version, unchanged: true }), 2000));
          return Promise.resolve({ sessions: [...sessions.values()].map((s) => s.record).reverse(), list_version: version });
        case "agents.list":
          return Promise.resolve({ agents: [agent], default_agent_id: "scripted" });
        case "vozozor.status":
          return Promise.resolve({ vozozores: [{ vozozor: "scripted", label: "Scripted agent", installed: true, auth: "yes" }] });
        case "session.attach": {
          const s = sessions.get(params.session_id);
          if (!s) return Promise.reject({ type: "rpc", code: -32002, message: "no such session" });
          s.subscriptions.add(params.subscription_id);
          const tail = s.items.slice(-(params.tail_items ?? 300));
          const session = { meta: s.record, pending: [], messages: [], items: structuredClone(tail), items_before: s.dropped + s.items.length - tail.length };
          const seq = s.record.last_seq;
          setTimeout(() => channel !== null && w.__KEST_DOUBLE__.push(channel, [{ host_id: "local", method: "snapshot", params: { subscription_id: params.subscription_id, session_id: s.record.id, event_seq: seq, session } }]), 0);
          return Promise.resolve({ subscription_id: params.subscription_id });
        }
        case "session.detach":
          for (const s of sessions.values()) s.subscriptions.delete(params.subscription_id);
          return Promise.resolve({ detached: true });
        case "session.items": {
          const s = sessions.get(params.session_id);
          if (!s) return Promise.reject({ type: "rpc", code: -32002, message: "no such session" });
          const end = Math.min(s.items.length, s.dropped + s.items.length, Number(params.before) - s.dropped);
          const start = Math.max(0, end - Number(params.max_items ?? 200));
          return Promise.resolve({ start: s.dropped + start, items: structuredClone(s.items.slice(start, end)), messages: [] });
        }
        case "session.get": {
          const s = sessions.get(params.session_id);
          return s ? Promise.resolve({ session: s.record }) : Promise.reject({ type: "rpc", code: -32002, message: "no such session" });
        }
        case "capabilities.get":
          return Promise.resolve({ capabilities: { steer: false, set_model: false, model_options: [], efforts: [], commands: [] } });
        default:
          return undefined;
      }
    },
  };
}

/** The parts of a heap snapshot the comparisons read. */
function parseSnapshot(/** @type {string} */ text) {
  const snapshot = JSON.parse(text);
  const meta = snapshot.snapshot.meta;
  const nf = meta.node_fields.length;
  const ef = meta.edge_fields.length;
  const at = (/** @type {string[]} */ list, /** @type {string} */ f) => list.indexOf(f);
  return {
    nodes: /** @type {number[]} */ (snapshot.nodes),
    edges: /** @type {number[]} */ (snapshot.edges),
    strings: /** @type {string[]} */ (snapshot.strings),
    nf,
    ef,
    nodeTypes: /** @type {string[]} */ (meta.node_types[0]),
    edgeTypes: /** @type {string[]} */ (meta.edge_types[0]),
    f: { type: at(meta.node_fields, "type"), name: at(meta.node_fields, "name"), id: at(meta.node_fields, "id"), size: at(meta.node_fields, "self_size"), edges: at(meta.node_fields, "edge_count"), detached: at(meta.node_fields, "detachedness") },
    e: { type: at(meta.edge_fields, "type"), name: at(meta.edge_fields, "name_or_index"), to: at(meta.edge_fields, "to_node") },
  };
}

/** @param {ReturnType<typeof parseSnapshot>} s @param {number} i the node's index (a multiple of nf) */
function kindOf(s, i) {
  const t = s.nodeTypes[s.nodes[i + s.f.type]] ?? "";
  return t.endsWith("string") ? "(strings)" : t === "number" ? "(numbers)" : t === "code" ? "(code)" : `${t} ${String(s.strings[s.nodes[i + s.f.name]]).slice(0, 60)}`;
}

/**
 * What the later snapshot holds that the earlier did not (by V8's object ids, which stay the same
 * between snapshots of one page): the new objects by kind, and the paths from the root that keep
 * them, grouped by the path's shape (indexes of arrays and maps left out), the heaviest first.
 * @param {ReturnType<typeof parseSnapshot>} a @param {ReturnType<typeof parseSnapshot>} b
 */
function keptSince(a, b) {
  const old = new Set();
  for (let i = 0; i < a.nodes.length; i += a.nf) old.add(a.nodes[i + a.f.id]);
  const count = b.nodes.length / b.nf;
  // The first edge of each node, and each edge's owner.
  const firstEdge = new Uint32Array(count + 1);
  for (let n = 0, e = 0; n < count; n++) {
    firstEdge[n] = e;
    e += b.nodes[n * b.nf + b.f.edges] * b.ef;
  }
  firstEdge[count] = b.edges.length;
  const weak = b.edgeTypes.indexOf("weak");
  const shortcut = b.edgeTypes.indexOf("shortcut");
  // Distance from the root through strong edges, and the parent on a shortest path.
  const parent = new Int32Array(count).fill(-1);
  const parentEdge = new Int32Array(count).fill(-1);
  const seen = new Uint8Array(count);
  const queue = new Uint32Array(count);
  let head = 0;
  let tail = 0;
  queue[tail++] = 0;
  seen[0] = 1;
  while (head < tail) {
    const n = queue[head++];
    for (let e = firstEdge[n]; e < firstEdge[n + 1]; e += b.ef) {
      const type = b.edges[e + b.e.type];
      if (type === weak || type === shortcut) continue;
      const to = b.edges[e + b.e.to] / b.nf;
      if (seen[to]) continue;
      seen[to] = 1;
      parent[to] = n;
      parentEdge[to] = e;
      queue[tail++] = to;
    }
  }
  const edgeName = (/** @type {number} */ e) => {
    const type = b.edgeTypes[b.edges[e + b.e.type]];
    const name = b.edges[e + b.e.name];
    if (type === "element" || type === "hidden") return "[]";
    return String(b.strings[name]).slice(0, 40);
  };
  /** @type {Map<string, { count: number, bytes: number }>} */
  const kinds = new Map();
  /** @type {Map<string, { count: number, bytes: number, example: string }>} */
  const paths = new Map();
  for (let n = 1; n < count; n++) {
    const i = n * b.nf;
    if (old.has(b.nodes[i + b.f.id]) || !seen[n]) continue;
    const kind = kindOf(b, i);
    const size = b.nodes[i + b.f.size];
    const k = kinds.get(kind) ?? { count: 0, bytes: 0 };
    k.count++;
    k.bytes += size;
    kinds.set(kind, k);
    // The path up to the first object that was there before (what holds on to the new ones).
    const steps = [];
    let m = n;
    while (m > 0 && !old.has(b.nodes[m * b.nf + b.f.id]) && steps.length < 400) {
      steps.push(edgeName(parentEdge[m]));
      m = parent[m];
    }
    const holder = m > 0 ? kindOf(b, m * b.nf) : "(root)";
    const shape = `${holder} .${steps.reverse().slice(0, 6).join(".")}`;
    const p = paths.get(shape) ?? { count: 0, bytes: 0, example: "" };
    p.count++;
    p.bytes += size;
    if (p.example === "") {
      const up = [];
      for (let x = m, hops = 0; x > 0 && hops < 12; x = parent[x], hops++) up.push(`${kindOf(b, x * b.nf)}${parentEdge[x] >= 0 ? ` <-${edgeName(parentEdge[x])}-` : ""}`);
      p.example = up.join(" ");
    }
    paths.set(shape, p);
  }
  return { kinds, paths };
}

/** A heap snapshot's text, taken whole from the chunks the profiler sends. */
async function snapshotText(/** @type {any} */ cdp) {
  /** @type {string[]} */
  const chunks = [];
  const take = (/** @type {{ chunk: string }} */ e) => chunks.push(e.chunk);
  cdp.on("HeapProfiler.addHeapSnapshotChunk", take);
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  cdp.off("HeapProfiler.addHeapSnapshotChunk", take);
  return chunks.join("");
}

/**
 * Waits until the page has loaded no file for 4 s (a minute at most): the renderer and the grammars
 * arrive while the page is idle, and a measure taken before would count them as the chat's.
 * @param {import("playwright-core").Page} page
 */
async function untilFilesSettle(page) {
  for (let last = -1, quietSince = Date.now(), limit = Date.now() + 60_000; Date.now() < limit; ) {
    const loaded = await page.evaluate(() => performance.getEntriesByType("resource").length);
    if (loaded !== last) [last, quietSince] = [loaded, Date.now()];
    else if (Date.now() - quietSince >= 4000) break;
    await new Promise((done) => setTimeout(done, 250));
  }
}

/**
 * A page of the built app against the gateway inside it (`installSoakGateway` with `options`), and
 * a profiler session on it.
 * @param {import("playwright-core").Browser} browser @param {{ chats: number, longTurns?: number }} options
 */
async function soakPage(browser, options) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  page.on("pageerror", (error) => console.error("page error:", error.message));
  page.on("crash", () => console.error("the page crashed"));
  await page.addInitScript(installSoakGateway, { ...options, sentences: SENTENCES });
  await installBridgeDouble(page, {
    host_list: { result: [LOCAL_HOST] },
    last_gateway_update_failure: { result: null },
    gw_events_register: { result: null, push: { key: "channel", messages: [[gatewayEvent("local", "gateway.connected")]] } },
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.enable");
  return { page, cdp };
}

/**
 * The heap and the document's counters after two collections. The double's own record of the
 * calls is the harness's, not the page's: it is emptied first.
 * @param {import("playwright-core").Page} page @param {any} cdp
 */
async function collected(page, cdp) {
  await page.evaluate(() => { /** @type {any} */ (window).__KEST_DOUBLE__.calls.length = 0; });
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.collectGarbage");
  const heap = await cdp.send("Runtime.getHeapUsage");
  const dom = await cdp.send("Memory.getDOMCounters");
  return { heap, dom };
}

/**
 * Prints the new objects `keptSince` found by kind, the `limit` largest; `what` names them.
 * @param {ReturnType<typeof keptSince>["kinds"]} kinds @param {number} limit @param {string} what
 */
function printNewKinds(kinds, limit, what) {
  console.log(`${what} (reachable, new objects by kind):`);
  for (const [kind, k] of [...kinds].sort((x, y) => y[1].bytes - x[1].bytes).slice(0, limit)) console.log(`  ${kind}: ${k.count}, ${(k.bytes / 1e3).toFixed(0)} kB`);
}

/**
 * Prints the paths that hold them, the `limit` largest; `from` names where each path starts.
 * @param {ReturnType<typeof keptSince>["paths"]} paths @param {number} limit @param {string} from
 */
function printHolders(paths, limit, from) {
  console.log(`held by (${from}, and the path from it):`);
  for (const [shape, p] of [...paths].sort((x, y) => y[1].bytes - x[1].bytes).slice(0, limit)) console.log(`  ${(p.bytes / 1e3).toFixed(0).padStart(6)} kB ${String(p.count).padStart(6)}  ${shape}\n           ${p.example}`);
}

/**
 * A long session (SCENARIO=soak): CHATS chats opened one after another from the sidebar of the
 * built page, each streaming EVENTS events while it is open, in ROUNDS rounds, then IDLE seconds
 * without anything to do; the JavaScript heap (used and committed), the document's nodes and the
 * listeners after the first chat, after each round and after the idle time. The last lines are
 * what the heap keeps after the last round that it did not after the first: the new objects by
 * kind and the paths that hold on to them.
 */
async function soak() {
  const CHATS = Math.max(1, Number(process.env.CHATS ?? 50));
  const ROUNDS = Math.max(1, Math.min(CHATS, Number(process.env.ROUNDS ?? 5)));
  const EVENTS = Math.max(1, Number(process.env.EVENTS ?? 2000));
  const IDLE = Math.max(0, Number(process.env.IDLE ?? 120));
  const site = await servePage(builtPage());
  const browser = await launchChromium();
  try {
    const { page, cdp } = await soakPage(browser, { chats: CHATS });
    const measure = async (/** @type {string} */ label, /** @type {boolean} */ withSnapshot) => {
      const { heap, dom } = await collected(page, cdp);
      const channels = await page.evaluate(() => /** @type {any} */ (window).__KEST_DOUBLE__.channels().length);
      if (process.env.PROBE === "1") console.log(await page.evaluate(() => {
        const regions = new Map();
        for (const el of document.querySelectorAll("*")) {
          const region = el.closest("aside, nav, main, [role=dialog], [data-sonner-toaster]")?.tagName ?? (el.parentElement === document.body ? `body>${el.tagName}${el.id ? "#" + el.id : ""}` : "other");
          regions.set(region, (regions.get(region) ?? 0) + 1);
        }
        const walker = document.createTreeWalker(document, NodeFilter.SHOW_ALL);
        let all = 0;
        const texts = new Map();
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          all++;
          if (n.nodeType !== 1) {
            const region = n.parentElement?.closest("aside, nav, main")?.tagName ?? n.parentElement?.tagName ?? "none";
            texts.set(region, (texts.get(region) ?? 0) + 1);
          }
        }
        // The page's query cache, found through React's fibers: its entries by their key's first part.
        const root = /** @type {any} */ (document.getElementById("root"));
        const containerKey = Object.keys(root ?? {}).find((k) => k.startsWith("__reactContainer$"));
        let client = null;
        for (const stack = [root?.[containerKey ?? ""]]; stack.length > 0 && client === null; ) {
          const fiber = stack.pop();
          if (!fiber) continue;
          if (fiber.memoizedProps?.client?.getQueryCache) client = fiber.memoizedProps.client;
          stack.push(fiber.sibling, fiber.child);
        }
        const queries = new Map();
        for (const q of client?.getQueryCache().getAll() ?? []) {
          const name = String(q.queryKey[0]);
          const e = queries.get(name) ?? [0, 0];
          e[0]++;
          if (q.getObserversCount() === 0) e[1]++;
          queries.set(name, e);
        }
        return JSON.stringify([...regions]) + ` ${all} nodes in the document; others ${JSON.stringify([...texts])}\nqueries (all, unobserved): ${JSON.stringify([...queries])}`;
      }));
      console.log(`${label.padEnd(28)} heap used ${MB(heap.usedSize)}, committed ${MB(heap.totalSize)}; ${dom.nodes} nodes, ${dom.jsEventListeners} listeners, ${dom.documents} documents, ${channels} channels`);
      if (!withSnapshot) return { heap, snapshot: null };
      const snapshot = parseSnapshot(await snapshotText(cdp));
      // DOM nodes that left the document but are still reachable from script.
      let detached = 0;
      if (snapshot.f.detached >= 0) for (let i = 0; i < snapshot.nodes.length; i += snapshot.nf) if (snapshot.nodes[i + snapshot.f.detached] === 2) detached++;
      console.log(`${"".padEnd(28)} ${detached} detached DOM objects`);
      return { heap, snapshot };
    };
    await page.goto(`${site.origin}/`);
    await page.waitForFunction((n) => document.querySelectorAll('[data-rail-item="chat"]').length >= n, CHATS, { timeout: 60_000 });
    const perRound = Math.floor(CHATS / ROUNDS);
    const began = Date.now();
    /** @type {{ label: string, heap: any }[]} */
    const samples = [];
    let first = null;
    let last = null;
    for (let i = 1; i <= perRound * ROUNDS; i++) {
      // Clicked as the native benchmark clicks, without a pointer over the list; POINTER=1 moves
      // the pointer there and clicks, as a user does.
      // (Playwright's own selectors would leave attribute nodes in the page's counts.)
      if (process.env.POINTER === "1") await page.locator(`[data-rail-item="chat"][aria-label^="Soak chat ${i},"]`).click({ timeout: 30_000 });
      else
        await page.evaluate((label) => {
          const found = [...document.querySelectorAll('[data-rail-item="chat"]')].find((b) => (b.getAttribute("aria-label") ?? "").startsWith(label));
          if (found instanceof HTMLElement) found.click();
        }, `Soak chat ${i},`);
      await page.waitForFunction((k) => (/** @type {HTMLElement | null} */ (document.querySelector("[data-transcript]"))?.innerText ?? "").includes(`The first question of soak chat ${k}`), i, { timeout: 60_000 });
      // A turn makes about 27 events.
      const turns = Math.max(1, Math.ceil(EVENTS / 27));
      const answer = await page.evaluate(({ id, turns, label }) => {
        const g = /** @type {any} */ (window).__soakGateway;
        const text = (/** @type {number} */ n) => `${label}, prompt ${n}: tell me about the weather in the hills today`;
        for (let n = 1; n <= turns; n++) g.prompt(id, text(n));
        return `You asked: \u201c${text(turns)}\u201d.`;
      }, { id: `soak-${i}`, turns, label: `Soak chat ${i}` });
      await page.waitForFunction(
        ({ id, answer }) => /** @type {any} */ (window).__soakGateway.idle(id) && (/** @type {HTMLElement | null} */ (document.querySelector("[data-transcript]"))?.innerText ?? "").includes(answer),
        { id: `soak-${i}`, answer },
        { timeout: 600_000, polling: 250 },
      );
      if (i === 1) samples.push({ label: "after the first chat", heap: (await measure("after the first chat", false)).heap });
      if (i % perRound === 0) {
        const round = i / perRound;
        const snap = round === 1 || round === ROUNDS;
        const m = await measure(`after round ${round}`, snap);
        samples.push({ label: `after round ${round}`, heap: m.heap });
        if (round === 1) first = m.snapshot;
        if (round === ROUNDS) last = m.snapshot;
      }
    }
    const streamed = (Date.now() - began) / 1000;
    await new Promise((done) => setTimeout(done, IDLE * 1000));
    samples.push({ label: `idle ${IDLE} s`, heap: (await measure(`idle ${IDLE} s`, false)).heap });
    if (first && last && ROUNDS > 1) {
      const { kinds, paths } = keptSince(first, last);
      printNewKinds(kinds, 15, `kept after round ${ROUNDS} that was not there after round 1`);
      // What grew in number, not just what was made anew in place of what went.
      const counted = (/** @type {ReturnType<typeof parseSnapshot>} */ snap) => {
        /** @type {Map<string, { count: number, bytes: number }>} */
        const all = new Map();
        for (let i = 0; i < snap.nodes.length; i += snap.nf) {
          const kind = kindOf(snap, i);
          const k = all.get(kind) ?? { count: 0, bytes: 0 };
          k.count++;
          k.bytes += snap.nodes[i + snap.f.size];
          all.set(kind, k);
        }
        return all;
      };
      const before = counted(first);
      const after = counted(last);
      console.log(`kinds that grew the most from round 1 to round ${ROUNDS} (count, bytes):`);
      for (const [kind, a] of [...after].map(([kind, a]) => /** @type {const} */ ([kind, { count: a.count - (before.get(kind)?.count ?? 0), bytes: a.bytes - (before.get(kind)?.bytes ?? 0) }])).sort((x, y) => y[1].bytes - x[1].bytes).slice(0, 15))
        console.log(`  ${kind}: ${a.count >= 0 ? "+" : ""}${a.count}, ${a.bytes >= 0 ? "+" : ""}${(a.bytes / 1e3).toFixed(0)} kB`);
      printHolders(paths, 15, "the first object that was there after round 1");
    }
    console.log(`soak: ${perRound * ROUNDS} chats in ${ROUNDS} rounds, about ${EVENTS} events each, streamed in ${streamed.toFixed(0)} s`);
    const base = samples[0].heap;
    for (let k = 0; k < samples.length; k++) {
      const { label, heap } = samples[k];
      const prev = k >= 2 && label.startsWith("after round ") ? samples[k - 1].heap : null;
      console.log(`  ${label.padEnd(24)} used ${MB(heap.usedSize)}  committed ${MB(heap.totalSize)}  used / first chat ${(heap.usedSize / base.usedSize).toFixed(2)}${prev ? `  round over round ${(heap.usedSize / prev.usedSize).toFixed(2)}` : ""}`);
    }
  } finally {
    await browser.close().catch(() => {});
    await site.close();
  }
}

/**
 * Leaving a long chat (SCENARIO=leave): the built page lists CHATS short chats and one long chat of
 * TURNS turns; the long chat is opened, scrolled a screen a frame to its first message (its earlier
 * pages loading on the way) and back to its end, then a short chat is opened and the page left
 * alone IDLE seconds (60). The last lines: what the heap keeps then that it did not with the list
 * drawn, and the heap used against the list drawn.
 */
async function leave() {
  const CHATS = Math.max(1, Number(process.env.CHATS ?? 50));
  const IDLE = Math.max(0, Number(process.env.IDLE ?? 60));
  const site = await servePage(builtPage());
  const browser = await launchChromium();
  try {
    const { page, cdp } = await soakPage(browser, { chats: CHATS, longTurns: TURNS });
    const measure = async (/** @type {string} */ label, /** @type {boolean} */ withSnapshot) => {
      const { heap, dom } = await collected(page, cdp);
      console.log(`${label.padEnd(28)} heap used ${MB(heap.usedSize)}, committed ${MB(heap.totalSize)}; ${dom.nodes} nodes, ${dom.jsEventListeners} listeners`);
      if (!withSnapshot) return { heap, snapshot: null };
      return { heap, snapshot: parseSnapshot(await snapshotText(cdp)) };
    };
    const shows = (/** @type {string} */ text) => page.waitForFunction((t) => (/** @type {HTMLElement | null} */ (document.querySelector("[data-transcript]"))?.innerText ?? "").includes(t), text, { timeout: 120_000 });
    await page.goto(`${site.origin}/`);
    await page.waitForFunction((n) => document.querySelectorAll('[data-rail-item="chat"]').length >= n, CHATS + 1, { timeout: 60_000 });
    await untilFilesSettle(page);
    const listed = await measure("list drawn", true);
    await page.locator('[data-rail-item="chat"][aria-label^="Long chat,"]').evaluate((row) => /** @type {HTMLElement} */ (row).click());
    await shows(`Question ${TURNS} of Long chat`);
    await measure("long chat drawn", false);
    let screens = 0;
    for (let tries = 0; tries < 200; tries++) {
      screens += await page.evaluate(scrollToEnd, { down: false });
      const top = await page.evaluate(() => (/** @type {HTMLElement | null} */ (document.querySelector("[data-transcript]"))?.innerText ?? "").includes("The first question of Long chat"));
      if (top) break;
      await new Promise((done) => setTimeout(done, 200));
    }
    screens += await page.evaluate(scrollToEnd, { down: true });
    await measure(`scrolled (${screens} screens)`, false);
    await page.locator('[data-rail-item="chat"][aria-label^="Soak chat 1,"]').evaluate((row) => /** @type {HTMLElement} */ (row).click());
    await shows("The first question of soak chat 1");
    await measure("a short chat open", false);
    await new Promise((done) => setTimeout(done, IDLE * 1000));
    const idle = await measure(`idle ${IDLE} s`, true);
    if (listed.snapshot && idle.snapshot) {
      const { kinds, paths } = keptSince(listed.snapshot, idle.snapshot);
      printNewKinds(kinds, 12, "kept after leaving that was not there with the list drawn");
      printHolders(paths, 12, "the first object that was there with the list drawn");
    }
    console.log(`left a chat of ${TURNS * 3} items and idle ${IDLE} s: heap used ${MB(idle.heap.usedSize)} against ${MB(listed.heap.usedSize)} with the list drawn, ratio ${(idle.heap.usedSize / listed.heap.usedSize).toFixed(2)}`);
  } finally {
    await browser.close().catch(() => {});
    await site.close();
  }
}

/** The long chat drawn and scrolled end to end, in the transcript fixture. */
async function longChat() {
  const out = mkdtempSync(join(tmpdir(), "kest-heap-bench-"));
  const document = await buildFixture(out);
  const site = await servePage(out);
  const browser = await launchChromium();
  try {
    const context = await browser.newContext({ viewport: { width: 1100, height: 750 } });
    const page = await context.newPage();
    page.on("pageerror", (error) => console.error("page error:", error.message));
    const shell = await installBridgeDouble(page, fixtureShell("Long chat"));
    const cdp = await context.newCDPSession(page);
    await cdp.send("HeapProfiler.enable");
    /** The heap's used size after two collections, and optionally its snapshot's kinds. */
    const measure = async (/** @type {boolean} */ withSnapshot) => {
      await cdp.send("HeapProfiler.collectGarbage");
      await cdp.send("HeapProfiler.collectGarbage");
      const { usedSize } = await cdp.send("Runtime.getHeapUsage");
      if (!withSnapshot) return { usedSize, kinds: null };
      return { usedSize, kinds: kindsOf(await snapshotText(cdp)) };
    };

    await page.goto(`${site.origin}/${document}`);
    await page.waitForFunction(() => /** @type {any} */ (window).__KEST_DOUBLE__?.calls.some((/** @type {any} */ c) => c.args?.method === "session.attach"), null, { timeout: 30_000 });
    const subscription = (await shell.calls("gw_request")).find((c) => c.args.method === "session.attach")?.args.params.subscription_id;
    await page.evaluate(pushSnapshot, { subscription, turns: TURNS, sentences: SENTENCES });
    await page.waitForFunction(() => /** @type {any} */ (window).__fixture.state.paintedAt !== null, null, { timeout: 120_000 });
    // The fixture starts the renderer's and the grammars' preload, the grammars a few seconds after.
    await untilFilesSettle(page);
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
}

if (SCENARIO === "soak") await soak();
else if (SCENARIO === "leave") await leave();
else await longChat();
