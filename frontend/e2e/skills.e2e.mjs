// @ts-check
// Skills sync in the whole page, in Chromium against a stand-in of the native shell: with two
// machines connected, the page copies a skill that only one of them holds to the other, file by
// file and then committed, and spreads a deletion made on one machine to the other.
//
//   KEST_E2E_DIST=/tmp/dist-skills node e2e/skills.e2e.mjs

import { gatewayEvent, installBridgeDouble, LOCAL_HOST } from "./bridge-double.mjs";
import { assertEqual, runChecks } from "./harness.mjs";
import { REMOTE_HOST as REMOTE, quietAnswer } from "./tables.mjs";

/** @typedef {import("playwright-core").Page} Page */

const FILES = [{ path: "SKILL.md", data: "# pdf\nRead PDFs." }];

/**
 * Two gateways that keep their skills in memory and record every skills method they are sent.
 * @param {Record<string, { skills: any[], removed: any[] }>} machines
 */
function gateways(machines) {
  /** @type {Array<[string, string, any]>} */
  const sent = [];
  /** @type {Record<string, any[]>} */
  const staged = {};
  const answer = async (/** @type {string} */ cmd, /** @type {any} */ args) => {
    if (cmd !== "gw_request") return { error: `Command ${cmd} not found` };
    const { method, params, hostId } = args;
    const machine = machines[hostId];
    if (machine === undefined) return { error: { type: "not_connected", host_id: hostId } };
    if (method.startsWith("skills.")) sent.push([hostId, method, params]);
    switch (method) {
      case "session.list":
        if (params.since_version === 1) {
          await new Promise((done) => setTimeout(done, 2000));
          return { result: { list_version: 1, unchanged: true } };
        }
        return { result: { sessions: [], list_version: 1 } };
      case "workspace.list":
        return { result: { workspaces: [] } };
      case "agents.list":
        return { result: { agents: [], default_agent_id: "" } };
      case "vozozor.status":
        return { result: { vozozores: [] } };
      case "skills.list":
        return {
          result: {
            skills: machine.skills,
            removed: machine.removed,
            targets: [{ dir: "/home/me/.scripted/skills", agents: ["scripted"] }],
            unmanaged: [],
            agent_skills: [],
            unsupported: [],
          },
        };
      case "skills.export": {
        const skill = machine.skills.find((s) => s.name === params.name);
        return skill === undefined
          ? { error: { type: "rpc", code: -32000, message: "no such skill" } }
          : { result: { name: skill.name, hash: skill.hash, updated_at: skill.updated_at, source: null, files: FILES } };
      }
      case "skills.stage":
        staged[hostId] = [...(staged[hostId] ?? []), ...params.files];
        return { result: {} };
      case "skills.commit":
        machine.skills = [...machine.skills.filter((s) => s.name !== params.name), { name: params.name, hash: params.hash, updated_at: params.updated_at, links: [] }];
        return { result: { applied: true } };
      case "skills.remove":
        machine.skills = machine.skills.filter((s) => s.name !== params.name);
        machine.removed = [...machine.removed, { name: params.name, deleted_at: params.deleted_at }];
        return { result: { applied: true } };
      default:
        return quietAnswer(method, params);
    }
  };
  return { answer, sent, staged };
}

/** Opens the page with both machines connected. @param {Page} page @param {string} origin @param {ReturnType<typeof gateways>} gw */
async function openApp(page, origin, gw) {
  await page.exposeFunction("__kestGateway", gw.answer);
  await installBridgeDouble(page, {
    host_list: { result: [LOCAL_HOST, REMOTE] },
    last_gateway_update_failure: { result: null },
    gw_events_register: {
      result: null,
      push: { key: "channel", messages: [[gatewayEvent("local", "gateway.connected"), gatewayEvent(REMOTE.id, "gateway.connected")]] },
    },
    gw_request: { delegate: "__kestGateway" },
  });
  await page.goto(`${origin}/`);
}

/** Waits until `done` holds of the gateways' state, polling from the page's side of the test. */
async function until(/** @type {Page} */ page, /** @type {() => boolean} */ done, /** @type {string} */ what) {
  const limit = Date.now() + 15_000;
  while (!done()) {
    if (Date.now() > limit) throw new Error(`timed out waiting for ${what}`);
    // One frame of the page at a time: the sync's requests arrive while it draws.
    await page.evaluate(() => new Promise((next) => requestAnimationFrame(() => next(undefined))));
  }
}

await runChecks(async ({ origin, check }) => {
  await check("a skill on one machine is copied to the other", async (page) => {
    const machines = {
      local: { skills: [{ name: "pdf", hash: "h1", updated_at: 100, links: [] }], removed: [] },
      [REMOTE.id]: { skills: /** @type {Array<{ name: string; hash: string; updated_at: number; links: unknown[] }>} */ ([]), removed: [] },
    };
    const gw = gateways(machines);
    await openApp(page, origin, gw);
    await until(page, () => machines[REMOTE.id].skills.length === 1, "the copy to the remote machine");
    assertEqual(machines[REMOTE.id].skills.map((s) => [s.name, s.hash, s.updated_at]), [["pdf", "h1", 100]], "the remote machine's skills");
    assertEqual(gw.staged[REMOTE.id], FILES, "the files staged there");
    assertEqual(
      gw.sent.filter(([, method]) => method !== "skills.list").map(([host, method]) => [host, method]),
      [
        ["local", "skills.export"],
        [REMOTE.id, "skills.stage"],
        [REMOTE.id, "skills.commit"],
      ],
      "the copy's requests",
    );
  });

  await check("a deletion on one machine reaches the other", async (page) => {
    const machines = {
      local: { skills: [], removed: [{ name: "old", deleted_at: 500 }] },
      [REMOTE.id]: { skills: [{ name: "old", hash: "o", updated_at: 100, links: [] }], removed: [] },
    };
    const gw = gateways(machines);
    await openApp(page, origin, gw);
    await until(page, () => machines[REMOTE.id].skills.length === 0, "the removal on the remote machine");
    assertEqual(machines[REMOTE.id].removed, [{ name: "old", deleted_at: 500 }], "the deletion record there");
    assertEqual(gw.sent.filter(([, method]) => method === "skills.remove").map(([host]) => host), [REMOTE.id], "only the remote machine is told");
  });
});
