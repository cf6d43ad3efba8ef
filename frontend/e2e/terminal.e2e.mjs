// @ts-check
// The machine terminal screen in Chromium against a stand-in of the native shell: the real
// emulator draws what the channel brings, typed keys reach terminal_write, one resize follows
// ready, and the pane's ends (a lost connection, an exit, a refused open) offer their way back.
// Build the page first (KEST_E2E_DIST points at the build).
//
//   KEST_E2E_DIST=/tmp/dist node e2e/terminal.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { assert, assertEqual, drawn, runChecks } from "./harness.mjs";
import { quietRows } from "./tables.mjs";

/** @typedef {import("playwright-core").Page} Page */

const CONNECTED = [gatewayEvent("local", "gateway.connected")];
const bytes = (/** @type {string} */ text) => ({ __bytes__: Buffer.from(text, "utf8").toString("base64") });

/** @param {Record<string, unknown>} [extra] */
const shellWith = (extra = {}) => ({
  host_list: { result: [LOCAL_HOST] },
  last_gateway_update_failure: { result: null },
  gw_events_register: { result: null, push: { key: "channel", messages: [CONNECTED] } },
  terminal_write: { result: null },
  terminal_resize: { result: null },
  terminal_close: { result: null },
  terminal_end: { result: null },
  ...extra,
});

/** The chat whose terminal docks under it, as the stand-in gateway records a chat. */
const CHAT = {
  id: "s-1",
  workspace_path: "/home/me/project",
  agent_info: { id: "scripted", display_name: "Scripted agent", icon_light: null, icon_dark: null },
  created_at_ms: Date.now() - 60_000,
  state: "idle",
  title: "Chat",
  last_seq: 0,
};

/** Opens the page straight on this machine's terminal screen. @param {Page} page @param {string} origin */
async function openTerminalScreen(page, origin) {
  await page.addInitScript(() => {
    sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "new" }, { kind: "terminal", hostId: "local" }], index: 1 }));
  });
  await page.goto(`${origin}/`);
  await page.locator('[data-terminal-screen="local"]').waitFor({ timeout: 10_000 });
}

/** What the emulator shows, row by row. @param {Page} page */
const screenText = (page) => page.locator(".xterm-rows").innerText();

/** How many rows the emulator draws. @param {Page} page */
const shownRows = (page) => page.locator(".xterm-rows > div").count();

/** Waits until `probe` gives true. @param {() => Promise<boolean>} probe @param {string} what */
async function until(probe, what, limit = 10_000) {
  const end = Date.now() + limit;
  while (!(await probe())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 25));
  }
}

await runChecks(async ({ origin, check }) => {
  await check("the shell's output is drawn, typed keys reach it, and one fitted resize follows ready", async (page) => {
    const shell = await installBridgeDouble(
      page,
      shellWith({
        terminal_open: { result: { id: 4, shell: "/bin/sh" }, push: { key: "onOutput", messages: [{ type: "ready" }, bytes("hello from the shell\r\n$ ")] } },
      }),
    );
    await openTerminalScreen(page, origin);
    await until(async () => (await screenText(page)).includes("hello from the shell"), "the shell's output on screen");

    const [open] = await shell.calls("terminal_open");
    const pageId = await page.evaluate(() => /** @type {any} */ (window).__kestranePageLoad);
    assertEqual(
      { hostId: open?.args.hostId, chat: open?.args.chat, cwd: open?.args.cwd, page: open?.args.page },
      { hostId: "local", chat: null, cwd: null, page: pageId },
      "terminal_open's arguments",
    );
    assert(Number.isInteger(open?.args.cols) && open.args.cols > 20 && Number.isInteger(open?.args.rows) && open.args.rows > 5, `a fitted size (${open?.args.cols}×${open?.args.rows})`);
    assert(/^__CHANNEL__:\d+$/.test(String(open?.args.onOutput)), "the output channel goes as its reference");

    // The header names the machine and offers its way out.
    assertEqual(await page.locator('[data-terminal-screen="local"] h1').innerText(), "This machine", "the title");
    assert(await page.getByRole("button", { name: "Close terminal" }).isVisible(), "a close button");

    // Once live, the pane sends the size it fits now (the status line has gone from its header),
    // once, and nothing more while nothing changes.
    await until(async () => (await shell.calls("terminal_resize")).length === 1, "the resize after ready");
    await drawn(page, 5);
    const resizes = await shell.calls("terminal_resize");
    assertEqual(resizes.map((c) => c.args), [{ id: 4, cols: open?.args.cols, rows: await shownRows(page) }], "the one resize, at the fitted size");

    await page.locator('[data-testid="terminal-screen"]').click();
    await page.keyboard.type("ls -l");
    await page.keyboard.press("Enter");
    await until(async () => (await shell.calls("terminal_write")).map((c) => c.args.data).join("") === "ls -l\r", "the typed keys");
    const writes = await shell.calls("terminal_write");
    assert(writes.every((c) => c.args.id === 4), "every write names the terminal");
    // Ctrl+C reaches the shell as its control byte, not the page's shortcuts.
    await page.keyboard.press("Control+c");
    await until(async () => (await shell.calls("terminal_write")).at(-1)?.args.data === "\x03", "Ctrl+C as 0x03");
  });

  await check("a lost connection offers Reconnect, which attaches afresh", async (page) => {
    const shell = await installBridgeDouble(
      page,
      shellWith({ terminal_open: { result: { id: 7, shell: "/bin/sh" }, push: { key: "onOutput", messages: [{ type: "ready" }] } } }),
    );
    await openTerminalScreen(page, origin);
    await until(async () => (await shell.calls("terminal_resize")).length === 1, "the first shell to be live");
    await shell.pushTo("terminal_open", "onOutput", { message: "connection to the machine was lost (early eof)", type: "closed" });
    const status = page.locator('[data-terminal-screen="local"] [role="status"]');
    await until(async () => (await status.innerText().catch(() => "")) === "connection to the machine was lost (early eof)", "the closing text");
    // The page lets go of the terminal it lost.
    assertEqual((await shell.calls("terminal_close")).map((c) => c.args), [{ id: 7 }], "terminal_close");
    await page.getByRole("button", { name: "Reconnect" }).click();
    await until(async () => (await shell.calls("terminal_open")).length === 2, "a second terminal_open");
    await until(async () => (await page.locator('[data-terminal-screen="local"] [role="status"]').count()) === 0, "the status line to clear");
  });

  await check("an exit code other than 0 offers a new shell; exit 0 closes the screen", async (page) => {
    const shell = await installBridgeDouble(
      page,
      shellWith({ terminal_open: { result: { id: 9, shell: "/bin/sh" }, push: { key: "onOutput", messages: [{ type: "ready" }] } } }),
    );
    await openTerminalScreen(page, origin);
    await until(async () => (await shell.calls("terminal_resize")).length === 1, "the shell to be live");
    await shell.pushTo("terminal_open", "onOutput", { code: 3, type: "exit" });
    await page.getByRole("button", { name: "New shell" }).waitFor({ timeout: 5000 });
    assertEqual(await page.locator('[data-terminal-screen="local"] [role="status"]').innerText(), "Shell exited with status 3", "the status line");
    await page.getByRole("button", { name: "New shell" }).click();
    await until(async () => (await shell.calls("terminal_resize")).length === 2, "the new shell to be live");
    await shell.pushTo("terminal_open", "onOutput", { code: 0, type: "exit" });
    await until(async () => (await page.locator("main.cx-screen").getAttribute("data-view")) !== "terminal", "the terminal screen to close");
  });

  await check("a refused open shows its text and Try again", async (page) => {
    const shell = await installBridgeDouble(
      page,
      shellWith({
        terminal_open: [{ error: "This machine is not connected.", times: 1 }, { result: { id: 2, shell: "/bin/sh" }, push: { key: "onOutput", messages: [{ type: "ready" }] } }],
      }),
    );
    await openTerminalScreen(page, origin);
    await page.getByRole("button", { name: "Try again" }).waitFor({ timeout: 5000 });
    assertEqual(await page.locator('[data-terminal-screen="local"] [role="status"]').innerText(), "This machine is not connected.", "the status line");
    await page.getByRole("button", { name: "Try again" }).click();
    await until(async () => (await shell.calls("terminal_resize")).length === 1, "the shell to open on the second try");
  });

  await check("a replayed screen holds input and sizes back until ready", async (page) => {
    const shell = await installBridgeDouble(
      page,
      shellWith({
        terminal_open: {
          result: { id: 5, shell: "/bin/sh" },
          push: { key: "onOutput", messages: [{ type: "restore", cols: 40, rows: 8 }, bytes("replayed line")] },
        },
      }),
    );
    await openTerminalScreen(page, origin);
    await until(async () => (await screenText(page)).includes("replayed line"), "the replay on screen");
    await page.locator('[data-testid="terminal-screen"]').click();
    await page.keyboard.type("x");
    await shell.pushTo("terminal_open", "onOutput", { type: "ready" });
    await until(async () => (await shell.calls("terminal_resize")).length === 1, "the resize after ready");
    const [open] = await shell.calls("terminal_open");
    const [resize] = await shell.calls("terminal_resize");
    // Back at the pane's own size, not the recorded one; nothing typed during the replay was sent.
    assertEqual(resize?.args, { id: 5, cols: open?.args.cols, rows: await shownRows(page) }, "the resize");
    assert((resize?.args.rows ?? 0) > 8, "not the replay's 8 rows");
    assertEqual(await shell.calls("terminal_write"), [], "writes during the replay");
  });

  await check("on a touch device the key bar sends the keys a soft keyboard lacks", async (page) => {
    // Touch emulation: the page's "no hover" media condition holds, as on a phone or tablet.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setTouchEmulationEnabled", { enabled: true, maxTouchPoints: 1 });
    const shell = await installBridgeDouble(
      page,
      shellWith({ terminal_open: { result: { id: 6, shell: "/bin/sh" }, push: { key: "onOutput", messages: [{ type: "ready" }] } } }),
    );
    await openTerminalScreen(page, origin);
    const bar = page.getByRole("toolbar", { name: "Terminal keys" });
    await bar.waitFor({ timeout: 5000 });
    const writes = async () => (await shell.calls("terminal_write")).map((c) => c.args.data).join("");
    const rows = [
      { keys: ["Escape"], sent: "\x1b" },
      { keys: ["Up"], sent: "\x1b[A" },
      { keys: ["Control", "Left"], sent: "\x1b[1;5D" },
      { keys: ["Control", "Slash"], sent: "\x1f" },
      { keys: ["Pipe"], sent: "|" },
    ];
    let expected = "";
    for (const row of rows) {
      for (const key of row.keys) await bar.getByRole("button", { name: key, exact: true }).click();
      expected += row.sent;
      await until(async () => (await writes()) === expected, `${row.keys.join("+")} to send ${JSON.stringify(row.sent)}`).catch(async (error) => {
        throw new Error(`${error.message}; sent ${JSON.stringify(await writes())}`);
      });
    }
    // Control arms for one key only, and says so while armed.
    const control = bar.getByRole("button", { name: "Control", exact: true });
    assertEqual(await control.getAttribute("aria-pressed"), "false", "Control after use");
    await control.click();
    assertEqual(await control.getAttribute("aria-pressed"), "true", "Control armed");
    // A key typed on the keyboard takes the armed Control too.
    await page.keyboard.type("c");
    await until(async () => (await writes()) === expected + "\x03", "an armed Control with a typed c");
    assertEqual(await control.getAttribute("aria-pressed"), "false", "Control after the typed key");
  });

  await check("the chat terminal docks under the chat in the chat's folder, maximizes and hides with its chords", async (page) => {
    const shell = await installBridgeDouble(
      page,
      shellWith({
        gw_request: [
          { when: { method: "session.get" }, result: { session: CHAT } },
          { when: { method: "session.list" }, result: { sessions: [CHAT], list_version: 1 } },
          { when: { method: "agents.list" }, result: { agents: [CHAT.agent_info], default_agent_id: CHAT.agent_info.id } },
          { when: { method: "capabilities.get" }, result: { capabilities: { steer: false, commands: [] } } },
          { when: { method: "session.attach" }, echo: { subscription_id: "params.subscription_id" } },
          ...quietRows(),
        ],
        terminal_open: { result: { id: 11, shell: "/bin/sh" }, push: { key: "onOutput", messages: [{ type: "ready" }, bytes("chat shell")] } },
      }),
    );
    await page.addInitScript(() => {
      sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "chat", hostId: "local", sessionId: "s-1" }], index: 0 }));
    });
    await page.goto(`${origin}/`);
    await page.locator('[data-host="local"][data-health="up"]').waitFor({ timeout: 10_000 });
    await page.getByRole("button", { name: "Show terminal" }).click();
    const dock = page.locator("[data-chat-terminal]");
    await until(async () => (await dock.getAttribute("data-chat-terminal").catch(() => null)) === "docked", "the dock");
    await until(async () => (await screenText(page)).includes("chat shell"), "the chat's shell on screen");
    const [open] = await shell.calls("terminal_open");
    assertEqual({ chat: open?.args.chat, cwd: open?.args.cwd }, { chat: "s-1", cwd: "/home/me/project" }, "the chat's terminal, in the chat's folder");
    const height = await dock.evaluate((el) => el.getBoundingClientRect().height);
    assertEqual(height, 280, "the dock's first height");

    await page.locator('[data-testid="terminal-screen"]').click();
    await page.keyboard.press("Control+Shift+Enter");
    await until(async () => (await dock.getAttribute("data-chat-terminal")) === "maximized", "the maximized dock");
    const over = await dock.evaluate((el) => {
      const area = /** @type {HTMLElement} */ (el.parentElement).getBoundingClientRect();
      const box = el.getBoundingClientRect();
      return [box.left - area.left, box.top - area.top, box.width - area.width, box.height - area.height];
    });
    assertEqual(over, [0, 0, 0, 0], "the maximized dock lies exactly over the chat area");
    await page.keyboard.press("Control+Shift+Enter");
    await until(async () => (await dock.getAttribute("data-chat-terminal")) === "docked", "the restored dock");

    // The toggle chord hides it and lets go of the shell.
    await page.keyboard.press("Control+Backquote");
    await until(async () => (await dock.count()) === 0, "the dock to hide");
    assertEqual((await shell.calls("terminal_close")).map((c) => c.args), [{ id: 11 }], "terminal_close");
    assertEqual((await shell.calls("terminal_write")).length, 0, "the chords never reached the shell");
  });
});
