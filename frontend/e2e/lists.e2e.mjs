// @ts-check
// The chat lists against a stand-in gateway inside the page: the sidebar at desktop and phone
// widths, renaming and pinning, archiving with Undo and the checkout question, the Archived
// screen, the chat search on Ctrl+K, and notifications. Run `npm run build` first.
//
//   node e2e/lists.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { assert, assertEqual, drawn, runChecks } from "./harness.mjs";
import { QUIET_ANSWERS } from "./tables.mjs";

const NOW = Date.now();
const MIN = 60_000;
const AGENT = { id: "scripted", display_name: "Scripted", icon_light: null, icon_dark: null };

/**
 * A session record as `session.list` gives it.
 * @param {string} id
 * @param {Record<string, unknown>} [fields]
 */
function session(id, fields = {}) {
  return {
    id,
    workspace_path: "/work/web",
    agent_info: AGENT,
    created_at_ms: NOW - 60 * MIN,
    state: "idle",
    title: id,
    last_seq: 4,
    attention_seq: 4,
    last_seen_seq: 4,
    pending_approvals: 0,
    last_activity_ms: NOW - 30 * MIN,
    last_prompt_ms: NOW - 30 * MIN,
    ...fields,
  };
}

/**
 * Runs inside the page: a gateway for host "local" that keeps its sessions, long-polls the list,
 * and records every request. Options: sessions, workspaces, checkouts (session id → list),
 * refuse (method → error), hostileList (why the sessions hold what no gateway sends, if they do).
 * @param {any} seed
 */
function fakeGateway(seed) {
  const w = /** @type {any} */ (window);
  const state = {
    version: 1,
    sessions: seed.sessions,
    workspaces: seed.workspaces ?? [],
    checkouts: seed.checkouts ?? {},
    refuse: seed.refuse ?? {},
    requests: /** @type {any[]} */ ([]),
  };
  /** @type {Array<() => void>} */
  let waiters = [];
  const bump = () => {
    state.version += 1;
    const list = waiters;
    waiters = [];
    list.forEach((wake) => wake());
  };
  // The stand-in's refusal of a chat it does not have.
  const unknownSession = (/** @type {unknown} */ id) => ({ type: "rpc", code: -32001, message: `unknown session: ${id}` });
  // Entries that are not chats are answered as they are: the page must cope with them.
  const hidden = (/** @type {any} */ s) =>
    typeof s !== "object" || s === null ? false : s.hidden_at != null || (s.workspace_hidden_at != null && s.workspace_hidden_at >= s.created_at_ms);
  const find = (/** @type {string} */ id) => state.sessions.find((/** @type {any} */ s) => s?.id === id);
  const edit = (/** @type {string} */ id, /** @type {any} */ fields) => {
    const s = find(id);
    if (!s) return Promise.reject(unknownSession(id));
    Object.assign(s, fields);
    bump();
    return Promise.resolve({});
  };
  w.__FAKE_GW__ = { state, bump, edit };
  w.__KEST_DOUBLE_HANDLERS__ = {
    gw_request: (/** @type {any} */ args, /** @type {any} */ double) => {
      const { hostId, method, params } = args;
      state.requests.push({ hostId, method, params });
      if (hostId !== "local") return Promise.reject({ type: "not_connected", host_id: hostId });
      if (state.refuse[method]) return Promise.reject(state.refuse[method]);
      switch (method) {
        case "session.list": {
          const answer = () => {
            const list = {
              sessions: state.sessions.filter((/** @type {any} */ s) => params.include_hidden === true || !hidden(s)),
              list_version: state.version,
              unchanged: false,
            };
            return seed.hostileList ? double.hostile(list, seed.hostileList) : list;
          };
          if (params.since_version === state.version && params.wait_ms > 0) {
            return new Promise((done) => {
              const timer = setTimeout(() => {
                waiters = waiters.filter((x) => x !== wake);
                done({ list_version: state.version, unchanged: true });
              }, 1500);
              const wake = () => {
                clearTimeout(timer);
                done(answer());
              };
              waiters.push(wake);
            });
          }
          return Promise.resolve(answer());
        }
        case "agents.list":
          return Promise.resolve({ agents: [seed.agent], default_agent_id: seed.agent.id });
        case "vozozor.status":
          return Promise.resolve({ vozozores: [] });
        case "approval.pending":
          return Promise.resolve({ pending: [] });
        case "system.set_telemetry":
          return Promise.resolve({ telemetry: { crash_reports: params.crash_reports === true } });
        case "session.get": {
          const s = find(params.session_id);
          return s ? Promise.resolve({ session: s }) : Promise.reject(unknownSession(params.session_id));
        }
        case "capabilities.get":
          return find(params.session_id)
            ? Promise.resolve({ capabilities: { steer: false, rewind: false, fork: false, commands: [] } })
            : Promise.reject(unknownSession(params.session_id));
        case "session.attach":
          return Promise.resolve({ subscription_id: params.subscription_id });
        case "session.detach":
          return Promise.resolve({ detached: true });
        case "session.set_last_seen":
          return Promise.resolve({});
        case "session.set_title":
          return edit(params.session_id, { title: params.title });
        case "session.set_pinned":
          return edit(params.session_id, { pinned_at: params.pinned ? Date.now() : null });
        case "session.set_hidden":
          return edit(params.session_id, { hidden_at: params.hidden ? Date.now() : null });
        case "session.delete":
          state.sessions = state.sessions.filter((/** @type {any} */ s) => s.id !== params.session_id);
          bump();
          return Promise.resolve({});
        case "session.checkouts":
          return Promise.resolve({ checkouts: state.checkouts[params.session_id] ?? [] });
        case "workspace.list":
          return Promise.resolve({ workspaces: state.workspaces });
        case "workspace.set_hidden":
        case "workspace.set_label": {
          const at = method === "workspace.set_hidden" ? (params.hidden ? Date.now() : null) : undefined;
          for (const s of state.sessions) {
            if (s.workspace_path !== params.path) continue;
            if (at !== undefined) s.workspace_hidden_at = at;
            else s.workspace_label = params.label;
          }
          bump();
          return Promise.resolve({ workspace: { path: params.path } });
        }
        default:
          // As a gateway with nothing of its own answers (QUIET_ANSWERS), or refuses an agent it
          // does not have or a method it does not know.
          if (Object.hasOwn(seed.quiet, method)) return Promise.resolve(JSON.parse(JSON.stringify(seed.quiet[method])));
          if (typeof params?.vozozor === "string")
            return Promise.reject({ type: "rpc", code: -32602, message: `parameter \`vozozor\` names no agent of this gateway: ${params.vozozor}` });
          return Promise.reject({ type: "rpc", code: -32601, message: `method not found: ${method}` });
      }
    },
  };
}

/** The shell of a computer whose local gateway is connected and holds `sessions`. */
/**
 * @param {import("playwright-core").Page} page
 * @param {string} origin
 * @param {Record<string, unknown>} [seed]
 * @param {import("./bridge-double.mjs").AnswerTable} [extra]
 */
async function openShell(page, origin, seed = {}, extra = {}) {
  const shell = await installBridgeDouble(page, {
    host_list: { result: [LOCAL_HOST] },
    host_connect: { result: "/tmp/gw.sock" },
    account_status: { result: { state: "signed_out", reason: null } },
    last_gateway_update_failure: { result: null },
    history_forget: { result: null },
    gw_events_register: { result: null, push: { key: "channel", messages: [[gatewayEvent("local", "gateway.connected")]] } },
    ...extra,
  });
  await page.addInitScript(fakeGateway, { sessions: [], agent: AGENT, quiet: QUIET_ANSWERS, ...seed });
  await page.goto(`${origin}/`);
  await page.locator('[data-host="local"][data-health="up"]').waitFor({ timeout: 5000 });
  return shell;
}

/** The gateway requests of one method the page sent so far. */
/** @returns {Promise<Array<{ hostId: string, method: string, params: any }>>} */
const requests = (/** @type {import("playwright-core").Page} */ page, /** @type {string} */ method) =>
  page.evaluate((m) => /** @type {any} */ (window).__FAKE_GW__.state.requests.filter((/** @type {any} */ r) => r.method === m), method);

/** Waits until the current view is the chat `sessionId` of this computer. */
const viewIsChat = (/** @type {import("playwright-core").Page} */ page, /** @type {string} */ sessionId) =>
  page.waitForFunction(
    (id) => {
      const history = JSON.parse(sessionStorage.getItem("gw.viewHistory.v1") ?? "null");
      const view = history?.stack?.[history.index];
      return view?.kind === "chat" && view.hostId === "local" && view.sessionId === id;
    },
    sessionId,
    { timeout: 5000 },
  );

/** The chat rows of the sidebar in drawing order, as their titles. */
const sidebarTitles = (/** @type {import("playwright-core").Page} */ page) =>
  page.locator('[role="navigation"][aria-label="Chats"] [data-rail-item="chat"]').evaluateAll((els) => els.map((el) => el.getAttribute("aria-label")));

await runChecks(async ({ origin, check }) => {
  await check("the sidebar groups the chats by project, newest prompt first, pinned chats leading", async (page) => {
    await openShell(page, origin, {
      sessions: [
        session("old-pinned", { title: "Old but pinned", pinned_at: NOW - 90 * MIN, last_prompt_ms: NOW - 50 * MIN }),
        session("fix", { title: "Fix login", last_prompt_ms: NOW - 5 * MIN }),
        session("docs", { title: "Write docs", workspace_path: "/work/api", last_prompt_ms: NOW - 2 * MIN }),
      ],
    });
    await page.locator('[data-rail-item="chat"]').first().waitFor({ timeout: 5000 });
    const projects = await page.locator('[data-rail-item="project"] > span:first-of-type').allInnerTexts();
    assertEqual(projects, ["api", "web"], "projects");
    assertEqual(await sidebarTitles(page), ["Write docs, Scripted", "Old but pinned, Scripted, pinned", "Fix login, Scripted"], "rows");

    // The waiting queue and marks: a chat that needs the user shows in the chip and the filter.
    await page.evaluate(() => /** @type {any} */ (window).__FAKE_GW__.edit("fix", { state: "requires_action", pending_approvals: 1 }));
    const chip = page.getByRole("button", { name: /^Waiting for you \d+$/ });
    await chip.waitFor({ timeout: 5000 });
    await chip.click();
    assertEqual(await sidebarTitles(page), ["Fix login, Scripted, Waiting for you"], "the waiting list");
    await chip.click();

    // Opening a chat marks it as the open one; renaming it in place sends the new title.
    await page.getByRole("button", { name: "Write docs, Scripted" }).click();
    await page.locator('main[data-view="chat"]').waitFor({ timeout: 5000 });
    assertEqual(await page.getByRole("button", { name: "Write docs, Scripted" }).getAttribute("aria-current"), "page", "the open row");
    await page.getByRole("button", { name: "Write docs, Scripted" }).dblclick();
    const field = page.getByRole("textbox", { name: "Chat name" });
    await field.fill("Write the docs");
    await field.press("Enter");
    await page.getByText("Renamed to “Write the docs”").waitFor({ timeout: 5000 });
    assertEqual((await requests(page, "session.set_title")).map((r) => r.params), [{ session_id: "docs", title: "Write the docs" }], "rename");

    // A pin from the row menu; the list follows.
    await page.getByRole("button", { name: "Fix login, Scripted, Waiting for you" }).hover();
    await page.getByRole("button", { name: "Options for Fix login" }).click();
    await page.getByRole("menuitem", { name: "Pin chat" }).click();
    await page.getByRole("button", { name: "Fix login, Scripted, Waiting for you, pinned" }).waitFor({ timeout: 5000 });
    assertEqual((await requests(page, "session.set_pinned")).map((r) => r.params), [{ session_id: "fix", pinned: true }], "pin");
  });

  await check("a list with entries that are not chats shows the others and is not asked for again and again", async (page) => {
    await openShell(page, origin, {
      sessions: [
        session("fix", { title: "Fix login" }),
        null,
        7,
        "s1",
        [session("inner")],
        true,
        session("nameless", { id: null }),
        session("nowhere", { workspace_path: undefined }),
        session("docs", { title: "Write docs" }),
      ],
      hostileList: "entries that are not chats: the page lists the others",
    });
    await page.locator('[data-rail-item="chat"]').nth(1).waitFor({ timeout: 5000 });
    assertEqual((await sidebarTitles(page)).sort(), ["Fix login, Scripted", "Write docs, Scripted"], "rows");
    // A list that was read is followed by a long poll; one that failed would be asked afresh each second.
    await page.waitForFunction(
      () => /** @type {any} */ (window).__FAKE_GW__.state.requests.some((/** @type {any} */ r) => r.method === "session.list" && r.params.since_version !== undefined),
      null,
      { timeout: 10_000 },
    );
    const plain = (await requests(page, "session.list")).filter((r) => r.params.since_version === undefined);
    assert(plain.length <= 2, `session.list was asked ${plain.length} times without a cursor`);
  });

  await check("with a row's detail card open, the pointer moves on to the row's options button and its click opens the menu", async (page) => {
    await openShell(page, origin, { sessions: [session("fix", { title: "Fix login" })] });
    const row = page.getByRole("button", { name: "Fix login, Scripted" });
    await row.hover({ timeout: 5000 });
    // The card lies to the right of the title, over the options button.
    await page.getByRole("tooltip").filter({ hasText: "Workspace" }).waitFor({ timeout: 5000 });
    const options = page.getByRole("button", { name: "Options for Fix login" });
    const box = await options.boundingBox();
    assert(box !== null, "the options button is drawn");
    const beneath = await page.evaluate(
      ({ x, y }) => document.elementFromPoint(x, y)?.closest("button")?.getAttribute("aria-label") ?? null,
      { x: box.x + box.width / 2, y: box.y + box.height / 2 },
    );
    assertEqual(beneath, "Options for Fix login", "what a click on the options button lands on while the card is open");
    // A person's pointer, not an automated click that waits for the button to be uncovered.
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 4 });
    await page.mouse.down();
    await page.mouse.up();
    await page.getByRole("menuitem", { name: "Pin chat" }).waitFor({ timeout: 5000 });
  });

  await check("a refused rename rolls back with its toast", async (page) => {
    await openShell(page, origin, {
      sessions: [session("fix", { title: "Fix login" })],
      refuse: { "session.set_title": { type: "rpc", code: -32001, message: "unknown session: fix" } },
    });
    const row = page.getByRole("button", { name: "Fix login, Scripted" });
    await row.dblclick({ timeout: 5000 });
    await page.getByRole("textbox", { name: "Chat name" }).fill("Other", { timeout: 5000 });
    await page.getByRole("textbox", { name: "Chat name" }).press("Enter");
    await page.getByText("Couldn’t rename: unknown session: fix").waitFor({ timeout: 5000 });
    await row.waitFor({ timeout: 5000 });
  });

  await check("a name typed key by key into the rename field stays there and Enter renames", async (page) => {
    await openShell(page, origin, { sessions: [session("fix", { title: "Fix login" })] });
    const row = page.getByRole("button", { name: "Fix login, Scripted" });
    await row.click({ timeout: 5000 });
    await page.locator('main[data-view="chat"]').waitFor({ timeout: 5000 });
    await row.dblclick();
    const field = page.getByRole("textbox", { name: "Chat name" });
    await field.waitFor({ timeout: 5000 });
    await field.press("Control+a");
    await page.keyboard.type("Plan the release");
    await page.keyboard.press("Home");
    await page.keyboard.type("Now: ");
    await page.keyboard.press("Enter");
    await page.getByText("Renamed to “Now: Plan the release”").waitFor({ timeout: 5000 });
    assertEqual((await requests(page, "session.set_title")).map((r) => r.params), [{ session_id: "fix", title: "Now: Plan the release" }], "rename");
    assertEqual(await requests(page, "session.prompt"), [], "prompts sent");
    assertEqual(await page.getByRole("textbox", { name: "Message" }).inputValue(), "", "the composer");
  });

  await check("on a phone-wide window the sidebar is a drawer that Escape and opening a chat close", async (page) => {
    await page.setViewportSize({ width: 600, height: 800 });
    await openShell(page, origin, { sessions: [session("fix", { title: "Fix login" }), session("docs", { title: "Write docs" })] });
    const drawer = page.locator("aside[data-drawer]");
    const isOpen = () => drawer.evaluate((el) => el.getBoundingClientRect().left >= 0 && el.getAttribute("aria-hidden") === null);
    // The first screen takes a phone-wide window: the drawer gives way to it at start-up.
    await page.locator('main[data-view="new"]').waitFor({ timeout: 5000 });
    await page.waitForFunction(() => document.querySelector("aside[data-drawer]")?.getAttribute("aria-hidden") === "true", null, { timeout: 5000 });
    await page.keyboard.press("Control+b");
    await page.getByRole("button", { name: "Fix login, Scripted" }).waitFor({ timeout: 5000 });
    await page.waitForFunction(() => (document.querySelector("aside[data-drawer]")?.getBoundingClientRect().left ?? -1) >= 0, null, { timeout: 5000 });
    assert(await isOpen(), "the drawer opens with Ctrl+B");
    const width = await drawer.evaluate((el) => el.getBoundingClientRect().width);
    assertEqual(width, 300, "the drawer's width (85 % of 600, at most 300)");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.querySelector("aside[data-drawer]")?.getAttribute("aria-hidden") === "true");
    await page.keyboard.press("Control+b");
    await page.waitForFunction(() => document.querySelector("aside[data-drawer]")?.getAttribute("aria-hidden") === null);
    // Fully slid in before a row of it is clicked.
    await page.waitForFunction(() => (document.querySelector("aside[data-drawer]")?.getBoundingClientRect().left ?? -1) >= 0, null, { timeout: 5000 });
    await page.getByRole("button", { name: "Write docs, Scripted" }).click();
    await page.locator('main[data-view="chat"]').waitFor({ timeout: 5000 });
    await page.waitForFunction(() => document.querySelector("aside[data-drawer]")?.getAttribute("aria-hidden") === "true");
    // A drawer closed on a phone-wide window does not change what a reload shows.
    assertEqual(await page.evaluate(() => localStorage.getItem("gw.sidebarOpen")), "true", "the stored open state");
  });

  await check("archiving the open chat moves on, Undo brings it back, and the Archived screen restores", async (page) => {
    await openShell(page, origin, {
      sessions: [
        session("fix", { title: "Fix login", last_prompt_ms: NOW - 2 * MIN }),
        session("plan", { title: "Plan release", last_prompt_ms: NOW - 9 * MIN }),
      ],
    });
    await page.getByRole("button", { name: "Fix login, Scripted" }).click();
    await page.locator('main[data-view="chat"]').waitFor({ timeout: 5000 });
    await page.keyboard.press("Control+e");
    await page.getByText("Chat archived").waitFor({ timeout: 5000 });
    await page.getByRole("button", { name: "Fix login, Scripted" }).waitFor({ state: "detached", timeout: 5000 });
    // The view moved to the next chat of the same project.
    await viewIsChat(page, "plan");
    await page.waitForFunction(() =>
      /** @type {any} */ (window).__FAKE_GW__.state.requests.some((/** @type {any} */ r) => r.method === "session.set_hidden"),
    );
    assertEqual((await requests(page, "session.checkouts")).map((r) => r.params), [{ session_id: "fix" }], "the checkouts asked");
    await page.getByRole("button", { name: "Undo" }).click();
    await page.getByRole("button", { name: "Fix login, Scripted" }).waitFor({ timeout: 5000 });
    await viewIsChat(page, "fix");
    assertEqual((await requests(page, "session.set_hidden")).map((r) => r.params.hidden), [true, false], "archive, then restore");

    // Archived again, it is found on the Archived screen and restored from there.
    await page.keyboard.press("Control+e");
    await page.getByRole("button", { name: "Fix login, Scripted" }).waitFor({ state: "detached", timeout: 5000 });
    await page.waitForFunction(() =>
      /** @type {any} */ (window).__FAKE_GW__.state.requests.filter((/** @type {any} */ r) => r.method === "session.set_hidden").length === 3,
    );
    await page.getByRole("button", { name: "Archived" }).click();
    const line = page.locator('[data-archived-chat="fix"]');
    await line.waitFor({ timeout: 5000 });
    // While the screen shows, the lists include hidden chats.
    assert((await requests(page, "session.list")).some((r) => r.params.include_hidden === true), "a list with hidden chats was asked");
    await line.getByRole("button", { name: "Restore" }).click();
    await page.getByText("Restored “Fix login”").waitFor({ timeout: 5000 });
    await page.getByRole("button", { name: "Fix login, Scripted" }).waitFor({ timeout: 5000 });
  });

  await check("work that archiving would hide is asked about first; Cancel brings the chat back", async (page) => {
    await openShell(page, origin, {
      sessions: [session("fix", { title: "Fix login" })],
      checkouts: {
        fix: [{ checkout: "/wt/fix", branch: "fix-login", head: "abc1234def", base_ref: "origin/main", landed: "open", ahead: 2, is_worktree: true, dirty: false }],
      },
    });
    await page.getByRole("button", { name: "Fix login, Scripted" }).click();
    await viewIsChat(page, "fix");
    await page.keyboard.press("Control+e");
    const dialog = page.getByRole("dialog", { name: "Archive with unmerged commits?" });
    await dialog.waitFor({ timeout: 5000 });
    // The first toast gave way to the question: its Undo button is gone.
    await page
      .waitForFunction(
        () => ![...document.querySelectorAll("[data-sonner-toast] button")].some((b) => b.textContent?.includes("Undo")),
        null,
        { timeout: 5000 },
      )
      .catch(async () => {
        const left = await page.locator("[data-sonner-toast] button", { hasText: "Undo" }).count();
        throw new Error(`Undo buttons while asked: expected 0, got ${left}`);
      });
    const body = (await dialog.innerText()).replace(/\s+/g, " ");
    assert(body.includes("fix-login has 2 commits not in origin/main yet."), `the question names the branch (${body})`);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Fix login, Scripted" }).waitFor({ timeout: 5000 });
    await viewIsChat(page, "fix");
    assertEqual(await requests(page, "session.set_hidden"), [], "nothing archived");
  });

  await check("Ctrl+K searches chats by title and project, and Enter opens the chosen one", async (page) => {
    await openShell(page, origin, {
      sessions: [
        session("fix", { title: "Fix login", workspace_path: "/work/web", last_activity_ms: NOW - 20 * MIN }),
        session("docs", { title: "Write docs", workspace_path: "/work/api", last_activity_ms: NOW - MIN }),
        session("run", { title: "Long job", workspace_path: "/work/api", state: "running", last_activity_ms: NOW - 5 * MIN }),
      ],
    });
    await page.getByRole("button", { name: "Fix login, Scripted" }).waitFor({ timeout: 5000 });
    const before = page.getByRole("button", { name: "New chat", exact: true });
    await before.focus();
    await page.keyboard.press("Control+k");
    const palette = page.getByRole("dialog", { name: "Search chats" });
    await palette.waitFor({ timeout: 5000 });
    const input = palette.getByPlaceholder("Search chats…");
    assert(await input.evaluate((el) => el === document.activeElement), "the input has the focus");
    const groups = await palette.locator("[cmdk-group-heading]").allInnerTexts();
    assertEqual(groups, ["Recent chats", "Projects", "Go to"], "groups of the empty query");

    await input.fill("fix web");
    const items = palette.locator("[cmdk-item]");
    await page.waitForFunction(() => document.querySelectorAll("[cmdk-item]").length === 1);
    assertEqual(await items.first().getAttribute("data-value"), "local:fix", "the one hit");
    assertEqual(await items.first().locator("b").allInnerTexts(), ["Fix", "web"], "the matched letters");

    // A status filter typed as a word, and its chip.
    await input.fill("status:running");
    await page.waitForFunction(() => document.querySelectorAll("[cmdk-item]").length === 1);
    assertEqual(await items.first().getAttribute("data-value"), "local:run", "the running chat");
    assertEqual(await palette.getByRole("button", { name: "running" }).getAttribute("aria-pressed"), "true", "the chip");
    await palette.getByRole("button", { name: "Clear filters" }).click();
    assertEqual(await input.inputValue(), "", "the text without its filters");

    // Escape gives the focus back.
    await page.keyboard.press("Escape");
    await palette.waitFor({ state: "detached", timeout: 5000 });
    assert(await before.evaluate((el) => el === document.activeElement), "the focus is back on New chat");

    await page.keyboard.press("Control+k");
    await input.fill("docs");
    await page.waitForFunction(() => document.querySelector('[cmdk-item][data-selected="true"]')?.getAttribute("data-value") === "local:docs");
    await page.keyboard.press("Enter");
    await palette.waitFor({ state: "detached", timeout: 5000 });
    await viewIsChat(page, "docs");
  });

  await check("the shortcut table drives the bindings and the Keyboard shortcuts dialog", async (page) => {
    await openShell(page, origin, {
      sessions: [
        session("first", { title: "First", last_prompt_ms: NOW - MIN }),
        session("second", { title: "Second", last_prompt_ms: NOW - 2 * MIN }),
      ],
    });
    await page.getByRole("button", { name: "First, Scripted" }).waitFor({ timeout: 5000 });
    await page.keyboard.press("Control+/");
    const dialog = page.getByRole("dialog", { name: "Keyboard shortcuts" });
    await dialog.waitFor({ timeout: 5000 });
    const lines = await dialog.locator("li").evaluateAll((els) =>
      els.map((li) => [li.firstElementChild?.textContent, [...li.querySelectorAll("kbd")].map((k) => k.textContent).join(" ")]),
    );
    assertEqual(lines.length, 24, "lines of the dialog");
    assertEqual(lines.find((l) => l[0] === "Archive open chat"), ["Archive open chat", "Ctrl E"], "the archive line");
    assertEqual(lines.find((l) => l[0] === "Previous conversation"), ["Previous conversation", "Ctrl Alt ↑"], "the previous line");
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached", timeout: 5000 });

    // Next conversation: from no chat to the first of the order, from the last round to the first.
    await page.keyboard.press("Control+Alt+ArrowDown");
    await viewIsChat(page, "first");
    await page.keyboard.press("Control+Alt+ArrowDown");
    await viewIsChat(page, "second");
    await page.keyboard.press("Control+Alt+ArrowDown");
    await viewIsChat(page, "first");
    await page.keyboard.press("Control+Alt+ArrowUp");
    await viewIsChat(page, "second");

    // Back does nothing to the view while the search palette is open.
    await page.keyboard.press("Control+k");
    await page.getByRole("dialog", { name: "Search chats" }).waitFor({ timeout: 5000 });
    await page.keyboard.press("Control+[");
    await drawn(page);
    await viewIsChat(page, "second");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+[");
    await viewIsChat(page, "first");

    // New chat in the last project: the project of the most recent chat, with its agent.
    await page.keyboard.press("Control+Shift+N");
    await page.waitForFunction(() => {
      const h = JSON.parse(sessionStorage.getItem("gw.viewHistory.v1") ?? "null");
      const v = h?.stack?.[h.index];
      return v?.kind === "new" && v.preset?.workspacePath === "/work/web" && v.preset?.vozozor === "scripted";
    }, null, { timeout: 5000 });
  });

  await check("a finished turn of a chat in the background is notified once", async (page) => {
    await page.addInitScript(() => {
      localStorage.setItem("gw.settings", JSON.stringify({ notificationsEnabled: true, notificationSound: false }));
    });
    const shell = await openShell(page, origin, { sessions: [session("fix", { title: "Fix login", state: "running" })] }, {
      "plugin:notification|is_permission_granted": { result: true },
      "plugin:notification|notify": { result: null },
    });
    await page.waitForFunction(() =>
      /** @type {any} */ (window).__FAKE_GW__.state.requests.some((/** @type {any} */ r) => r.method === "session.attach"),
    );
    const [attach] = await requests(page, "session.attach");
    const id = attach.params.subscription_id;
    assert(/^fleet:[0-9a-f]{8} local fix$/.test(id), `the subscription id (${id})`);
    const finished = gatewayEvent("local", "event", { subscription_id: id, seq: 5, event: { payload: { type: "turn_completed" } } });
    await shell.pushTo("gw_events_register", "channel", [finished]);
    await shell.pushTo("gw_events_register", "channel", [finished]);
    // The first notice, then time for a second one to follow if the repeat were not caught.
    await page.waitForFunction(
      () => /** @type {any} */ (window).__KEST_DOUBLE__.calls.some((/** @type {any} */ c) => c.cmd === "plugin:notification|notify"),
      null,
      { timeout: 5000 },
    );
    await drawn(page);
    assertEqual(
      (await shell.calls("plugin:notification|notify")).map((c) => c.args),
      [{ title: "Fix login", body: "Response ready." }],
      "notifications",
    );
    await page.getByRole("button", { name: "Fix login, Scripted, Unread" }).waitFor({ timeout: 5000 });
  });
});
