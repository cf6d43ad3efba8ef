// @ts-check
// The page started inside a stand-in of the native shell: what it asks of the shell on the way up,
// how the connection state of the machines follows the gateway events, and the notices those
// events raise. Run `npm run build` first.
//
//   node e2e/startup.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { COMPAT_EVENTS, CONNECTION_EVENTS } from "./tables.mjs";
import { assert, assertEqual, DIST, drawn, runChecks } from "./harness.mjs";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const CONNECTED = [gatewayEvent("local", "gateway.connected")];

/** @param {import("playwright-core").Page} page @param {string} health */
async function localShows(page, health) {
  await page.locator(`[data-host="local"][data-health="${health}"]`).waitFor({ timeout: 5000 });
}

/** The shell of a computer whose local gateway connects as soon as the page registers. */
const connectingShell = () => ({
  host_list: { result: [LOCAL_HOST] },
  last_gateway_update_failure: { result: null },
  gw_events_register: { result: null, push: { key: "channel", messages: [CONNECTED] } },
});

await runChecks(async ({ origin, check }) => {
  await check("the page starts inside the shell and shows this machine as connected", async (page) => {
    const shell = await installBridgeDouble(page, connectingShell());
    await page.goto(`${origin}/`);
    await localShows(page, "up");
    const row = page.locator('[data-host="local"]');
    assertEqual(await row.innerText().then((t) => t.split(/\s+/).filter(Boolean)), ["This", "machine", "(local)", "connected"], "the row");
    assertEqual(await row.getByRole("img").getAttribute("aria-label"), "connected", "the health dot");

    const pageId = await page.evaluate(() => /** @type {any} */ (window).__kestranePageLoad);
    assert(/^[0-9a-z]+-[0-9a-z]+$/.test(pageId), `the page-load id looks like one (${pageId})`);
    const registrations = await shell.calls("gw_events_register");
    assertEqual(registrations.map((c) => c.args.page), [pageId], "one registration, under the page id");
    assert(/^__CHANNEL__:\d+$/.test(registrations[0]?.args.channel), "the channel goes as its reference");
    assert((await shell.calls("host_list")).length >= 1, "the host list was asked");
    assertEqual((await shell.calls("last_gateway_update_failure")).length, 1, "the last update failure was asked once");
  });

  await check("the first screen starts without the terminal emulator, which comes in a script of its own", async (page) => {
    const assets = join(DIST, "assets");
    // The emulator's own marker class names the script that carries it.
    const carriers = readdirSync(assets).filter((name) => name.endsWith(".js") && readFileSync(join(assets, name), "utf8").includes("xterm-helper-textarea"));
    assertEqual(carriers.length, 1, `scripts that carry the emulator (${carriers.join(", ")})`);
    const entry = /<script[^>]+src="\/?assets\/([^"]+\.js)"/.exec(readFileSync(join(DIST, "index.html"), "utf8"))?.[1];
    assert(entry !== undefined && entry !== carriers[0], `the entry script ${entry} is not the emulator's`);

    await installBridgeDouble(page, connectingShell());
    await page.goto(`${origin}/`);
    await localShows(page, "up");
    await page.locator("[data-new-chat]").waitFor({ timeout: 5000 });
    const loaded = await page.evaluate(() => window.performance.getEntriesByType("resource").map((e) => e.name.split("/").pop() ?? ""));
    assert(loaded.includes(entry ?? ""), `the entry script was loaded (${loaded.join(", ")})`);
    assert(!loaded.includes(carriers[0] ?? ""), `the emulator's script waits for a terminal (${loaded.join(", ")})`);
  });

  await check("a failed event registration is tried again until it holds", async (page) => {
    const shell = await installBridgeDouble(page, {
      ...connectingShell(),
      gw_events_register: [
        { error: "the shell is still starting", times: 2 },
        { result: null, push: { key: "channel", messages: [CONNECTED] } },
      ],
    });
    await page.goto(`${origin}/`);
    await localShows(page, "up");
    const registrations = await shell.calls("gw_events_register");
    assertEqual(registrations.length, 3, "registrations");
    const channels = registrations.map((c) => Number(String(c.args.channel).split(":")[1]));
    assertEqual(new Set(channels).size, 3, "each attempt has a channel of its own");
    const open = await shell.channels();
    assert(open.includes(channels[2] ?? -1), "the registered channel stays open");
    assert(!open.includes(channels[0] ?? -1) && !open.includes(channels[1] ?? -1), "the refused channels were closed");
  });

  await check("health, errors and reconnects keep the machine's state current", async (page) => {
    const shell = await installBridgeDouble(page, connectingShell());
    await page.goto(`${origin}/`);
    await localShows(page, "up");
    const rows = [
      { name: "a failed health ping", batch: [CONNECTION_EVENTS.unhealthy], health: "unhealthy" },
      { name: "health back", batch: [CONNECTION_EVENTS.healthy], health: "up" },
      {
        name: "the connection is lost",
        batch: [CONNECTION_EVENTS.lost],
        health: "offline",
      },
      // A batch may come as JSON text, and malformed items inside it are skipped.
      { name: "a reconnect in a text batch", batch: JSON.stringify([null, { method: "x" }, ...CONNECTED]), health: "up" },
    ];
    for (const row of rows) {
      const mark = typeof row.batch === "string" ? { hostile: "a batch as JSON text, with malformed items: the page skips them" } : undefined;
      await shell.pushTo("gw_events_register", "channel", row.batch, mark);
      await localShows(page, row.health).catch(() => {
        throw new Error(`${row.name}: the machine does not show ${row.health}`);
      });
    }
    // A connection error that is not about signing in has the account checked again.
    assertEqual((await shell.calls("account_refresh")).length, 1, "account refreshes");
  });

  await check("a blocked gateway raises a notice until it is compatible again", async (page) => {
    const shell = await installBridgeDouble(page, connectingShell());
    await page.goto(`${origin}/`);
    await localShows(page, "up");
    await shell.pushTo("gw_events_register", "channel", [COMPAT_EVENTS.blocked]);
    const notice = page.getByRole("alert").filter({ hasText: "incompatible" });
    await notice.waitFor({ timeout: 5000 });
    assertEqual(
      await notice.locator("span").last().innerText(),
      "This machine is incompatible with this app (gateway 0.0.9 · app expects 0.1.1 build 3). Chats on it are blocked.",
      "the notice",
    );
    assertEqual(await notice.getByRole("button").allInnerTexts(), ["Fix", "Dismiss"], "its buttons");

    // The same rating again does not raise a second notice.
    await shell.pushTo("gw_events_register", "channel", [COMPAT_EVENTS.blocked]);
    await drawn(page);
    assertEqual(await page.getByRole("alert").count(), 1, "notices after a repeated rating");

    await shell.pushTo("gw_events_register", "channel", [COMPAT_EVENTS.compatibleAgain]);
    await notice.waitFor({ state: "detached", timeout: 5000 });
  });

  await check("the notice's fix opens the options, and the view survives a reload", async (page) => {
    const shell = await installBridgeDouble(page, connectingShell());
    await page.goto(`${origin}/`);
    await localShows(page, "up");
    await shell.pushTo("gw_events_register", "channel", [
      COMPAT_EVENTS.tooOld,
    ]);
    await page.getByRole("alert").getByRole("button", { name: "Fix" }).click();
    await page.locator('main[data-view="options"]').waitFor({ timeout: 5000 });
    const stored = await page.evaluate(() => JSON.parse(sessionStorage.getItem("gw.viewHistory.v1") ?? "null"));
    assertEqual(stored, { stack: [{ kind: "new" }, { kind: "options" }], index: 1 }, "the stored history");

    await page.reload();
    await page.locator('main[data-view="options"]').waitFor({ timeout: 5000 });
    // A new page load registers again, under a new id.
    const pages = (await shell.calls("gw_events_register")).map((c) => c.args.page);
    assertEqual(pages.length, 1, "registrations of the reloaded page");
  });

  await check("signing out forgets which account machine was opened", async (page) => {
    const shell = await installBridgeDouble(page, connectingShell());
    await page.goto(`${origin}/`);
    await localShows(page, "up");
    await page.evaluate(() => localStorage.setItem("gw.accountMachineOpened", "true"));
    await shell.emit("account-changed", { state: "signing_in", user_code: "ABCD-EFGH", verification_url: "https://x", expires_at_ms: 1 });
    assertEqual(await page.evaluate(() => localStorage.getItem("gw.accountMachineOpened")), "true", "while signing in");
    await shell.emit("account-changed", { state: "signed_out", reason: null });
    assertEqual(await page.evaluate(() => localStorage.getItem("gw.accountMachineOpened")), null, "after signing out");
  });

  await check("a failed local gateway update at start is shown until dismissed", async (page) => {
    await installBridgeDouble(page, {
      ...connectingShell(),
      last_gateway_update_failure: {
        result: { trigger: "upgrade", command: "gw self-update", exit_code: 1, log_path: "/tmp/self-update.log", log_tail: ["refused"], at_ms: 1 },
      },
    });
    await page.goto(`${origin}/`);
    const notice = page.getByRole("alert");
    await notice.waitFor({ timeout: 5000 });
    assertEqual(await notice.locator("span").last().innerText(), "Gateway update failed — Kestrane kept the previous version.", "the notice");
    await notice.getByRole("button", { name: "Dismiss" }).click();
    await notice.waitFor({ state: "detached", timeout: 5000 });
  });
});
