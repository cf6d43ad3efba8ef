// @ts-check
// The new-chat screen in Chromium, at desktop and phone widths, against a stand-in of the native
// shell whose gateway requests a small gateway in this file answers: the screen the app opens on,
// the machine, folder (with the folder browser) and agent pickers, signing an agent in from its
// menu, the work mode of a git folder with its branch check, "Your issues", and a start with
// exactly the parameters the screen chose.
//
//   KEST_E2E_DIST=/tmp/dist-newchat node e2e/newchat.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { assert, assertEqual, runChecks } from "./harness.mjs";
import { REMOTE_HOST as REMOTE, quietAnswer } from "./tables.mjs";

/** @typedef {import("playwright-core").Page} Page */

const HOME = "/home/me";
const PROJECT = `${HOME}/project`;
const AGENTS = [
  { id: "scripted", display_name: "Scripted agent" },
  { id: "helper", display_name: "Helper agent" },
  { id: "absent", display_name: "Absent agent" },
];
const STATUS = [
  { vozozor: "scripted", label: "Scripted agent", installed: true, auth: "yes" },
  { vozozor: "helper", label: "Helper agent", installed: true, auth: "yes" },
  { vozozor: "absent", label: "Absent agent", installed: false, auth: "no" },
];
const MODELS = {
  models: [
    { value: "quick", label: "Quick", efforts: ["low", "medium", "high"], default_effort: "medium" },
    { value: "deep", label: "Deep", efforts: ["medium", "high"], default_effort: "high" },
  ],
  default_model: "quick",
  default_effort: "medium",
};
const FOLDERS = /** @type {Record<string, string[]>} */ ({ [HOME]: ["notes", "project"], [PROJECT]: ["src"], [`${PROJECT}/src`]: [], [`${HOME}/notes`]: [] });

const wait = (/** @type {number} */ ms) => new Promise((done) => setTimeout(done, ms));

// GitHub issues as the gateway passes on what gh answers for the project: assigned to the user.
const ISSUES = [
  { provider: "github", key: "#42", number: 42, url: "https://github.com/me/project/issues/42", title: "Crash when saving files", state: "open", state_label: "Open", labels: ["bug"], assigned_to_me: true, updated_at_ms: Date.now() - 2 * 3_600_000 },
  { provider: "github", key: "#7", number: 7, url: "https://github.com/me/project/issues/7", title: "Old and done", state: "closed", state_label: "Closed", labels: [], assigned_to_me: true, updated_at_ms: Date.now() },
];
// An agent that needs signing in, as the stand-in gateway describes its practice agent.
const PRACTICE = { id: "practice", display_name: "Practice agent" };
const PRACTICE_ROW = {
  vozozor: "practice",
  label: "Practice agent",
  installed: true,
  auth: "no",
  detail: "Sign in to run chats on it.",
  undetermined: false,
  can_uninstall: true,
  auth_methods: [
    { id: "browser", kind: "login", label: "Sign in with a browser", command: "practice-agent login" },
    { id: "key", kind: "paste", label: "API key", secret_label: "pk-…", hint: "Paste a key from the practice agent's settings page." },
  ],
};

/** A gateway on this computer with one earlier chat in ~/project, a git folder. */
class NewChatGateway {
  /** @param {{ issues?: boolean, signIn?: boolean }} options */
  constructor({ issues = false, signIn = false } = {}) {
    this.issues = issues;
    this.signIn = signIn;
    /** @type {Array<{ method: string, params: any }>} */
    this.requests = [];
    /** @type {any[]} */
    this.sessions = [
      {
        id: "s-old",
        workspace_path: PROJECT,
        agent_info: AGENTS[1],
        created_at_ms: Date.now() - 3_600_000,
        last_prompt_ms: Date.now() - 3_000_000,
        state: "idle",
        title: "An earlier chat",
        last_seq: 0,
      },
    ];
    /** While set, `session.create` waits for it: a chat that is still starting. */
    /** @type {Promise<void> | null} */
    this.createHeld = null;
  }

  /** @param {string} method @returns {any[]} */
  sent(method) {
    return this.requests.filter((r) => r.method === method).map((r) => r.params);
  }

  async waitFor(/** @type {string} */ method, timeout = 5000) {
    const until = Date.now() + timeout;
    while (Date.now() < until) {
      if (this.sent(method).length > 0) return this.sent(method);
      await wait(25);
    }
    throw new Error(`no ${method} request arrived`);
  }

  /** @param {string} cmd @param {any} args */
  async answer(cmd, args) {
    if (cmd !== "gw_request") return { error: `Command ${cmd} not found` };
    const { method, params, hostId } = args;
    this.requests.push({ method, params });
    if (hostId !== "local") return { error: { type: "not_connected", host_id: hostId, message: "This machine is not connected." } };
    switch (method) {
      case "session.list":
        if (params.since_version === this.sessions.length) {
          await wait(2000);
          return { result: { list_version: this.sessions.length, unchanged: true } };
        }
        return { result: { sessions: this.sessions, list_version: this.sessions.length } };
      case "agents.list":
        return { result: { agents: this.signIn ? [...AGENTS, PRACTICE] : AGENTS, default_agent_id: "scripted" } };
      case "vozozor.status":
        return { result: { vozozores: this.signIn ? [...STATUS, PRACTICE_ROW] : STATUS } };
      case "vozozor.auth_login":
        return { result: { job: { id: "job-1", vozozor: params.vozozor, kind: "login", state: "running", started_at_ms: Date.now(), command: "practice-agent login", log_tail: "Open https://practice.invalid/device\n", progress: 0.5 } } };
      case "vozozor.auth_login_status":
        return { result: { jobs: this.sent("vozozor.auth_login").length > 0 ? [{ id: "job-1", vozozor: "practice", kind: "login", state: "running", started_at_ms: 1, command: "practice-agent login", log_tail: "", progress: 0.5 }] : [] } };
      case "vozozor.install_status":
      case "vozozor.uninstall_status":
        return { result: { jobs: [] } };
      case "issue.status":
        if (!this.issues) break;
        return { result: { cli: "ready", login: "me", repo: params.path === PROJECT ? "me/project" : null, detail: null } };
      case "issue.list":
        if (!this.issues) break;
        return { result: { issues: ISSUES } };
      case "issue.get": {
        const issue = this.issues ? ISSUES.find((i) => i.number === params.number) : undefined;
        if (issue === undefined) break;
        return { result: { ...issue, body: "Saving a file with a long name crashes.", comments: [{ author: "ana", created_at_ms: Date.now(), body: "Seen too" }] } };
      }
      case "vozozor.models":
        return { result: MODELS };
      case "vozozor.accounts_list":
        return { result: { accounts: [], default_account: null } };
      case "worktree.choice":
        return { result: { git: String(params.workspace_path).startsWith(PROJECT), mode: "folder" } };
      case "workspace.list":
        return { result: { workspaces: [] } };
      case "fs.list": {
        const path = params.path ?? HOME;
        const dirs = FOLDERS[path];
        if (dirs === undefined) return { error: { type: "rpc", code: -32002, message: `No folder at ${path}.` } };
        const parent = path === HOME ? null : path.slice(0, path.lastIndexOf("/"));
        return { result: { path, parent, dirs: dirs.map((name) => ({ name, path: `${path}/${name}` })) } };
      }
      case "session.create": {
        if (this.createHeld !== null) await this.createHeld;
        const session = {
          id: "s-new",
          workspace_path: params.workspace_path,
          agent_info: AGENTS.find((a) => a.id === params.agent_id),
          created_at_ms: Date.now(),
          last_prompt_ms: Date.now(),
          state: "idle",
          title: null,
          last_seq: 0,
        };
        this.sessions = [session, ...this.sessions];
        return { result: { session } };
      }
      case "session.prompt":
        return { result: { turn_id: "t-1" } };
      case "session.attach":
        return { result: { subscription_id: params.subscription_id } };
      case "session.get":
        return { result: { session: this.sessions.find((s) => s.id === params.session_id) } };
      case "capabilities.get":
        return { result: { capabilities: { steer: false, set_model: false, model_options: [], efforts: [], commands: [] } } };
      case "session.detach":
        return { result: { detached: true } };
      case "session.set_last_seen":
        return { result: {} };
      case "approval.pending":
        return { result: { pending: [] } };
      default:
        break;
    }
    return quietAnswer(method, params);
  }
}

/** Opens the page (on its first screen) with this computer connected and a remote machine offline. */
async function openApp(/** @type {Page} */ page, /** @type {string} */ origin, /** @type {{ issues?: boolean, signIn?: boolean }} */ options = {}) {
  const gateway = new NewChatGateway(options);
  await page.exposeFunction("__kestGateway", (/** @type {string} */ cmd, /** @type {any} */ args) => gateway.answer(cmd, args));
  const shell = await installBridgeDouble(page, {
    host_list: { result: [LOCAL_HOST, REMOTE] },
    last_gateway_update_failure: { result: null },
    gw_events_register: { result: null, push: { key: "channel", messages: [[gatewayEvent("local", "gateway.connected")]] } },
    gw_request: { delegate: "__kestGateway" },
  });
  await page.goto(`${origin}/`);
  await page.locator("[data-new-chat]").waitFor({ timeout: 5000 });
  return { gateway, shell };
}

/** @param {Page} page */
const composer = (page) => page.getByRole("textbox", { name: "Message" });

/** The pickers' boxes, in order: machine, folder, agent. */
async function pickerBoxes(/** @type {Page} */ page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("[data-pickers] > *")].map((el) => {
      const r = el.getBoundingClientRect();
      return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width) };
    }),
  );
}

await runChecks(async ({ origin, check }) => {
  await check("the app opens on the new-chat screen with the only connected machine and its latest project", async (page) => {
    const { gateway } = await openApp(page, origin);
    await page.waitForFunction(() => document.querySelector("[data-new-chat-heading]")?.textContent === "What’s next in project?", null, { timeout: 5000 });
    assertEqual(await page.locator("[data-machine-label]").innerText(), "This machine", "the machine chosen");
    assertEqual(await page.getByRole("combobox", { name: "Folder" }).inputValue(), PROJECT, "the folder filled in");
    // The agent of the latest chat on the machine.
    await page.waitForFunction(() => document.querySelector("[data-agent-label]")?.textContent === "Helper agent", null, { timeout: 5000 });
    const boxes = await pickerBoxes(page);
    assertEqual(boxes.length, 3, "pickers");
    assert(boxes.every((b) => b.y === boxes[0]?.y) && boxes[0].x < boxes[1].x && boxes[1].x < boxes[2].x, `side by side: ${JSON.stringify(boxes)}`);
    // A git folder offers the mode row, as the machine's choice says.
    await page.locator('[data-work-mode="folder"]').waitFor({ timeout: 5000 });
    assertEqual(gateway.sent("worktree.choice")[0], { workspace_path: PROJECT }, "the worktree choice asked");
    assertEqual(await composer(page).getAttribute("placeholder"), "Describe a task for Helper agent. Type # for an issue, @ for a file", "the placeholder");
  });

  await check("an offline machine offers Connect but cannot be chosen; the agent keys cycle past the one not installed", async (page) => {
    await openApp(page, origin);
    await page.waitForFunction(() => document.querySelector("[data-agent-label]")?.textContent === "Helper agent", null, { timeout: 5000 });
    await page.getByRole("button", { name: /^Machine:/ }).click({ timeout: 3000 });
    const remote = page.getByRole("button", { name: "Build box", exact: true });
    await remote.waitFor({ timeout: 3000 });
    assert(await remote.isDisabled(), "the offline machine's row cannot be chosen");
    await page.getByRole("button", { name: "Connect Build box" }).waitFor();
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: /^Agent:/ }).click({ timeout: 3000 });
    await page.getByRole("menu").getByRole("menuitem").first().waitFor({ timeout: 3000 });
    const items = await page.getByRole("menu").getByRole("menuitem").allInnerTexts();
    assertEqual(items.map((t) => t.trim()), ["Scripted agent", "Helper agent"], "the agent menu leaves out what is not installed");
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached", timeout: 3000 });
    await page.locator("body").click({ position: { x: 5, y: 700 } });
    await page.keyboard.press("Control+Shift+Period");
    await page.waitForFunction(() => document.querySelector("[data-agent-label]")?.textContent === "Scripted agent", null, { timeout: 3000 });
    await page.getByRole("button", { name: "Next agent" }).click({ timeout: 3000 });
    await page.waitForFunction(() => document.querySelector("[data-agent-label]")?.textContent === "Helper agent", null, { timeout: 3000 });
  });

  await check("the folder browser picks a folder, and a bad branch name stops the start until it is mended", async (page) => {
    const { gateway } = await openApp(page, origin);
    await page.locator('[data-work-mode="folder"]').waitFor({ timeout: 5000 });
    await page.getByRole("button", { name: "Browse folders on this machine" }).click({ timeout: 3000 });
    await page.waitForFunction((p) => document.querySelector("[data-browser-path]")?.textContent === p, PROJECT, { timeout: 3000 });
    await page.getByRole("button", { name: "src", exact: true }).click({ timeout: 3000 });
    await page.waitForFunction((p) => document.querySelector("[data-browser-path]")?.textContent === p, `${PROJECT}/src`, { timeout: 3000 });
    await page.getByRole("button", { name: "Use this folder" }).click({ timeout: 3000 });
    assertEqual(await page.getByRole("combobox", { name: "Folder" }).inputValue(), `${PROJECT}/src`, "the folder picked");
    await page.locator('[data-work-mode="folder"]').waitFor({ timeout: 5000 });

    await page.getByRole("radio", { name: "New worktree" }).click({ timeout: 3000 });
    await page.getByRole("textbox", { name: "Branch" }).fill("-delete-everything");
    await page.locator("[data-branch-error]").getByText("Branch names can’t begin with “-”.").waitFor({ timeout: 3000 });
    await composer(page).fill("Fix the login bug!");
    await composer(page).press("Enter");
    await page.locator("[data-new-chat-error]").getByText("Branch names can’t begin with “-”.").waitFor({ timeout: 3000 });
    assertEqual(gateway.sent("session.create"), [], "no chat was created");
    assertEqual(await composer(page).inputValue(), "Fix the login bug!", "the message stays in the composer");

    await page.getByRole("textbox", { name: "Branch" }).fill("");
    await composer(page).press("Enter");
    const [create] = await gateway.waitFor("session.create");
    assert(/^kest\/fix-the-login-bug-[0-9a-f]{4}$/.test(create.worktree?.branch ?? ""), `the branch made from the message: ${JSON.stringify(create)}`);
    assertEqual(
      { ...create, worktree: undefined },
      { workspace_path: `${PROJECT}/src`, agent_id: "helper", approval_mode: "auto", worktree: undefined },
      "the chat's parameters (defaults of model and effort are not sent)",
    );
    const [prompt] = await gateway.waitFor("session.prompt");
    assertEqual(prompt, { session_id: "s-new", content: [{ type: "text", text: "Fix the login bug!" }] }, "the first message");
    await page.locator('main[data-chat="local/s-new"]').waitFor({ timeout: 5000 });
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("gw.lastSetup") ?? "null"));
    const entry = stored?.byProject?.[`local\u0000${"/home/me/project/src"}`];
    assertEqual({ agent: entry?.agent, model: entry?.model, effort: entry?.effort, v: entry?.v }, { agent: "helper", model: null, effort: null, v: 2 }, "the setup remembered");
  });

  await check("at phone width the screen opens first, the pickers stack and the machine menu is a sheet", async (page) => {
    await page.setViewportSize({ width: 390, height: 844 });
    await openApp(page, origin);
    await page.waitForFunction(() => document.querySelector("[data-new-chat-heading]")?.textContent === "What’s next in project?", null, { timeout: 5000 });
    const boxes = await pickerBoxes(page);
    assert(boxes.length === 3 && boxes.every((b) => b.x === boxes[0]?.x) && boxes[0].y < boxes[1].y && boxes[1].y < boxes[2].y, `stacked: ${JSON.stringify(boxes)}`);
    const main = await page.locator("main").boundingBox();
    assert(main !== null && main.width >= 380, `the screen takes the width: ${JSON.stringify(main)}`);
    await page.getByRole("button", { name: /^Machine:/ }).click({ timeout: 3000 });
    await page.locator("[data-cx-sheet]").waitFor({ timeout: 3000 });
    await page.getByRole("button", { name: "Connect Build box" }).waitFor();
    await page.keyboard.press("Escape");
    await page.locator("[data-cx-sheet]").waitFor({ state: "detached", timeout: 3000 });
    await page.getByRole("button", { name: "Browse folders on this machine" }).click({ timeout: 3000 });
    await page.waitForFunction((p) => document.querySelector("[data-browser-path]")?.textContent === p, PROJECT, { timeout: 3000 });
    const panel = await page.getByRole("dialog", { name: "Browse folders" }).boundingBox();
    assert(panel !== null && panel.width <= 390 - 32 + 1, `the browser fits the window: ${JSON.stringify(panel)}`);
  });

  await check("Your issues lists the open issues assigned to the user, and Use starts the chat on the issue's branch", async (page) => {
    const { gateway } = await openApp(page, origin, { issues: true });
    const section = page.getByRole("region", { name: "Your issues" });
    await section.waitFor({ timeout: 5000 });
    await section.getByText("me/project").waitFor({ timeout: 5000 });
    await section.locator('[data-issue-row="github:#42"]').waitFor({ timeout: 5000 });
    assertEqual(await section.locator("[data-issue-row]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-issue-row"))), ["github:#42"], "the closed issue is left out");
    assertEqual(gateway.sent("issue.list")[0], { path: PROJECT, query: null, mine: true, limit: 20 }, "the user's own issues asked");

    await section.getByRole("button", { name: "Search issues" }).click();
    await page.locator("[data-issue-picker]").waitFor({ timeout: 5000 });
    assertEqual(await composer(page).inputValue(), "#", "Search issues types # into the composer");
    await composer(page).fill("");

    await page.getByRole("button", { name: "Use #42 Crash when saving files" }).click();
    await page.getByText("from the issue").waitFor({ timeout: 5000 });
    assertEqual(await page.getByRole("textbox", { name: "Branch" }).inputValue(), "kest/42-crash-when-saving-files", "the issue's branch");
    await page.getByText(/^The chat will be titled Crash when saving files and linked to #42\. The agent gets the issue’s title, body and 1 comment/).waitFor({ timeout: 5000 });
    await section.waitFor({ state: "detached", timeout: 5000 });
    assertEqual(gateway.sent("issue.get")[0], { path: PROJECT, number: 42 }, "the issue fetched whole");

    await composer(page).press("End");
    await composer(page).pressSequentially(" please");
    await composer(page).press("Enter");
    const [create] = await gateway.waitFor("session.create");
    assertEqual(
      { title: create.title, issue: create.issue, worktree: create.worktree },
      {
        title: "Crash when saving files",
        issue: { provider: "github", key: "#42", url: "https://github.com/me/project/issues/42", title: "Crash when saving files" },
        worktree: { branch: "kest/42-crash-when-saving-files" },
      },
      "the chat starts on the issue",
    );
  });

  await check("Sign in in the agent menu turns it into the agent's sign-in view, its login started, and back", async (page) => {
    const { gateway } = await openApp(page, origin, { signIn: true });
    await page.waitForFunction(() => document.querySelector("[data-agent-label]")?.textContent === "Helper agent", null, { timeout: 5000 });
    await page.getByRole("button", { name: /^Agent:/ }).click({ timeout: 3000 });
    await page.getByRole("menuitem", { name: "Sign in to Practice agent" }).click({ timeout: 3000 });
    const menu = page.getByRole("menu");
    await menu.getByRole("region", { name: "Sign in Practice agent" }).waitFor({ timeout: 5000 });
    const [login] = await gateway.waitFor("vozozor.auth_login");
    assertEqual(login, { vozozor: "practice" }, "the login started at once");
    await menu.getByText("Waiting for sign-in…").waitFor({ timeout: 5000 });
    // The card's key field takes what is typed; the menu's letter search does not.
    const key = menu.getByLabel("API key");
    await key.click();
    await page.keyboard.type("pk-sample");
    assertEqual(await key.inputValue(), "pk-sample", "the key field's text");
    const box = await menu.boundingBox();
    assert(box !== null && box.width >= 399 && box.width <= 401 + 2, `the sign-in view is 400 px wide: ${JSON.stringify(box)}`);

    await menu.getByRole("button", { name: "Agents" }).click();
    await page.getByRole("menuitem", { name: "Sign in to Practice agent" }).waitFor({ timeout: 3000 });
    assertEqual(await page.getByRole("region", { name: "Sign in Practice agent" }).count(), 0, "back on the list");
    assertEqual(await page.locator('main[data-view="options"]').count(), 0, "Options stayed closed");
  });

  await check("Ctrl+K leaves out a chat that is still starting, and offers it once it is listed", async (page) => {
    const { gateway } = await openApp(page, origin);
    /** @type {() => void} */
    let release = () => {};
    gateway.createHeld = new Promise((done) => (release = done));
    await page.locator('[data-work-mode="folder"]').waitFor({ timeout: 5000 });
    await composer(page).fill("Fix the login bug!");
    await composer(page).press("Enter");
    await gateway.waitFor("session.create");

    await page.keyboard.press("Control+k");
    const palette = page.getByRole("dialog", { name: "Search chats" });
    await palette.waitFor({ timeout: 5000 });
    await palette.locator('[cmdk-item][data-value="local:s-old"]').waitFor({ timeout: 5000 });
    const chats = () => palette.locator('[cmdk-item][data-value^="local:"]').evaluateAll((els) => els.map((el) => el.getAttribute("data-value")));
    assertEqual(await chats(), ["local:s-old"], "the chats offered while one starts");
    await page.keyboard.press("Escape");
    await palette.waitFor({ state: "detached", timeout: 5000 });

    release();
    await page.locator('main[data-chat="local/s-new"]').waitFor({ timeout: 5000 });
    await page.keyboard.press("Control+k");
    await palette.locator('[cmdk-item][data-value="local:s-new"]').waitFor({ timeout: 5000 });
    assert(!(await chats()).some((v) => v?.startsWith("local:pending-")), "no placeholder is offered");
  });
});
