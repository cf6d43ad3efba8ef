// @ts-check
// The page against what a gateway may send that it should not, and against keyboard and motion
// settings: malformed items and huge nesting never blank the window, the search palette keeps the
// focus, sidebar rows show where the focus is, the sidebar honours reduced motion, and toasts sit
// above the composer. Build the page first (KEST_E2E_DIST points at the build).
//
//   KEST_E2E_DIST=/tmp/dist node e2e/page_faults.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { assert, assertEqual, drawn, runChecks } from "./harness.mjs";
import { quietAnswer } from "./tables.mjs";

/** @typedef {import("playwright-core").Page} Page */

const SESSION = "s-1";
const AGENT = { id: "scripted", display_name: "Scripted agent", icon_light: null, icon_dark: null };

/** @param {string} id @param {string} type @param {unknown[]} content */
const message = (id, type, content) => ({ item_id: id, payload: { type, content }, streaming: false, started_at_ms: 1_000_000, ended_at_ms: 1_000_500 });
const textPart = (/** @type {string} */ text) => ({ type: "text", text });

/**
 * Opens the chat with a gateway that answers the page's methods and hands the chat `items` and
 * `pending` in its snapshot; `hostile` says why the snapshot holds what no gateway sends, if it does.
 * @param {Page} page @param {string} origin @param {{ items?: unknown[], pending?: unknown[], hostile?: string }} [options]
 */
async function openChat(page, origin, options = {}) {
  const record = {
    id: SESSION,
    workspace_path: "/home/me/project",
    agent_info: AGENT,
    created_at_ms: Date.now() - 60_000,
    state: "idle",
    title: "Scripted chat",
    last_seq: 0,
    approval_mode: "ask",
  };
  /** @type {string | null} */
  let subscription = null;
  let snapshots = 0;
  const push = async (/** @type {unknown[]} */ batch) => {
    if (page.isClosed()) return;
    await page
      .evaluate(
        ({ items, hostile }) => {
          const double = /** @type {any} */ (window).__KEST_DOUBLE__;
          const call = [...double.calls].reverse().find((/** @type {any} */ c) => c.cmd === "gw_events_register");
          const match = /^__CHANNEL__:(\d+)$/.exec(String(call?.args?.channel));
          if (match) double.push(Number(match[1]), items, { hostile });
        },
        { items: batch, hostile: options.hostile },
      )
      .catch(() => {});
  };
  const answer = async (/** @type {string} */ cmd, /** @type {any} */ args) => {
    if (cmd !== "gw_request") return { error: `Command ${cmd} not found` };
    const { method, params } = args;
    switch (method) {
      case "session.list":
        if (params.since_version === 1) {
          await new Promise((done) => setTimeout(done, 2000));
          return { result: { list_version: 1, unchanged: true } };
        }
        return { result: { sessions: [record], list_version: 1 } };
      case "session.get":
        return { result: { session: record } };
      case "capabilities.get":
        return { result: { capabilities: { steer: true, cancel_turn: true, commands: [] } } };
      case "agents.list":
        return { result: { agents: [AGENT], default_agent_id: AGENT.id } };
      case "session.attach":
        if (params.level === "full") {
          subscription = params.subscription_id;
          setTimeout(async () => {
            await push([
              gatewayEvent("local", "snapshot", {
                subscription_id: subscription,
                event_seq: 0,
                session: { items: options.items ?? [], pending: options.pending ?? [], messages: [], items_before: 0, meta: record },
              }),
            ]);
            snapshots += 1;
          }, 20);
        }
        return { result: { subscription_id: params.subscription_id } };
      case "approval.pending":
        return { result: { pending: [] } };
      default:
        return quietAnswer(method, params);
    }
  };
  await page.exposeFunction("__kestGateway", answer);
  await installBridgeDouble(page, {
    host_list: { result: [LOCAL_HOST] },
    last_gateway_update_failure: { result: null },
    gw_events_register: { result: null, push: { key: "channel", messages: [[gatewayEvent("local", "gateway.connected")]] } },
    gw_request: { delegate: "__kestGateway" },
  });
  await page.addInitScript((session) => {
    if (sessionStorage.getItem("gw.viewHistory.v1") === null) {
      sessionStorage.setItem("gw.viewHistory.v1", JSON.stringify({ stack: [{ kind: "chat", hostId: "local", sessionId: session }], index: 0 }));
    }
  }, SESSION);
  await page.goto(`${origin}/`);
  await page.locator(`main[data-chat="local/${SESSION}"]`).waitFor({ timeout: 5000 });
  const until = Date.now() + 5000;
  while (snapshots === 0) {
    if (Date.now() > until) throw new Error("no snapshot was delivered");
    await new Promise((done) => setTimeout(done, 25));
  }
}

/** @param {Page} page */
const composer = (page) => page.getByRole("textbox", { name: "Message" });

/** @param {Page} page */
const rootChildren = (page) => page.evaluate(() => document.getElementById("root")?.childElementCount ?? 0);

await runChecks(async ({ origin, check }) => {
  await check("malformed items from the gateway leave the chat readable", async (page) => {
    await openChat(page, origin, {
      items: [
        message("u1", "user_message", [textPart("first question"), { type: "issue_reference", provider: "github", key: "#7", title: { nested: true } }]),
        message("a1", "agent_message", [textPart("An answer after it")]),
        message("u2", "user_message", [{ type: "issue_reference", key: 42 }, textPart("second question")]),
      ],
      pending: [
        {
          id: "ap-1",
          subject: {
            type: "interaction",
            request: { kind: "questions", title: { not: "text" }, questions: [{ id: "q", prompt: { text: "?" }, options: [{ id: "yes", label: 5 }, 7] }] },
          },
        },
      ],
      hostile: "items and a pending question with fields of the wrong kinds: the chat stays readable",
    });
    for (const text of ["first question", "An answer after it", "second question", "Unreadable question"]) {
      await page.getByText(text, { exact: true }).first().waitFor({ timeout: 5000 });
    }
    await composer(page).waitFor();
    assert((await rootChildren(page)) > 0, "the window went blank");
  });

  for (const count of [5_000, 20_000]) {
    await check(`an answer of ${count.toLocaleString("en")} ">" draws, and the chat goes on`, async (page) => {
      await openChat(page, origin, {
        items: [message("a1", "agent_message", [textPart(">".repeat(count))]), message("u1", "user_message", [textPart("after the quotes")])],
      });
      await page.getByText("after the quotes", { exact: true }).waitFor({ timeout: 10_000 });
      // The Markdown renderer may arrive after the row first drew as text: wait for the quotes.
      await page.waitForFunction(() => document.querySelectorAll("main blockquote").length > 0, null, { timeout: 15_000 }).catch(() => {});
      const quotes = await page.evaluate(() => document.querySelectorAll("main blockquote").length);
      assert(quotes > 0 && quotes <= 64, `expected the quotes bounded, got ${quotes} levels`);
      await composer(page).fill("still typing");
      assertEqual(await composer(page).inputValue(), "still typing", "the composer after the answer");
      assert((await rootChildren(page)) > 0, "the window went blank");
    });
  }

  await check("the search palette keeps the focus on Tab and Shift+Tab", async (page) => {
    await openChat(page, origin);
    await page.keyboard.press("Control+k");
    const dialog = page.getByRole("dialog", { name: "Search chats" });
    await dialog.waitFor();
    assertEqual(await dialog.getAttribute("aria-modal"), "true", "aria-modal of the palette");
    const inside = () =>
      page.evaluate(() => {
        const palette = document.querySelector('[role="dialog"][aria-label="Search chats"]');
        return palette !== null && palette.contains(document.activeElement);
      });
    for (const key of ["Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      assert(await inside(), `the focus left the palette after ${key}`);
    }
  });

  await check("sidebar rows and project headers show the keyboard focus", async (page) => {
    await openChat(page, origin);
    for (const selector of ['[data-rail-item="chat"]', '[data-rail-item="project"]']) {
      const target = page.locator(selector).first();
      await target.waitFor();
      // A key press first: the focus that follows counts as keyboard focus.
      await page.keyboard.press("Shift");
      await target.focus();
      const ring = await target.evaluate((el) => ({ visible: el.matches(":focus-visible"), shadow: getComputedStyle(el).boxShadow }));
      assert(ring.visible, `${selector} is not keyboard-focused`);
      assert(ring.shadow !== "none" && ring.shadow !== "", `${selector} shows no focus ring: ${ring.shadow}`);
    }
  });

  await check("the sidebar's width does not animate with reduced motion", async (page) => {
    await openChat(page, origin);
    const transition = () =>
      page.evaluate(() => {
        const frame = document.querySelector('aside[aria-label="Sidebar"]');
        return frame === null ? null : getComputedStyle(frame).transitionProperty;
      });
    const normal = await transition();
    assert(normal !== null && normal !== "none", `the sidebar frame has no width transition normally: ${normal}`);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await drawn(page);
    assertEqual(await transition(), "none", "the sidebar frame's transition with reduced motion");
  });

  await check("a toast in a chat sits above the composer", async (page) => {
    await openChat(page, origin);
    await composer(page).waitFor();
    await page.locator('main[data-chat] input[type="file"]').setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("x") });
    const toast = page.getByText("Only images can be attached");
    await toast.waitFor();
    await page.waitForFunction(() => {
      const text = [...document.querySelectorAll("[data-sonner-toast]")].find((el) => el.textContent?.includes("Only images can be attached"));
      const field = document.querySelector('main[data-chat] textarea[aria-label="Message"]');
      const box = field?.closest("[data-composer]");
      if (text === undefined || box === null || box === undefined) return false;
      return text.getBoundingClientRect().bottom <= box.getBoundingClientRect().top;
    }, undefined, { timeout: 5000 });
  });
});
