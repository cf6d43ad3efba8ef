// @ts-check
// What the browser checks' double says for the native side, in one place, so that the unit tests
// can read every entry with the page's own decoders (src/test/doubleTables.test.ts, and
// src/test/doubleRecording.test.ts, which also reads what each check's double really sent): a
// double that said something the real side does not would make the checks pass against a page
// that fails for real.

/** An item of a gateway event batch. */
export function gatewayEvent(/** @type {string} */ hostId, /** @type {string} */ method, params = {}) {
  return { host_id: hostId, method, params };
}

/** The record host_list answers on this computer. */
export const LOCAL_HOST = Object.freeze({ id: "local", alias: "local", label: "This machine", kind: "local" });

/** A gateway's refusal of a method it does not know, as the native side hands it to the page. */
export const methodNotFound = (/** @type {string} */ method) => ({ type: "rpc", code: -32601, message: `method not found: ${method}` });

/**
 * What the stand-in gateway answers, on a machine with nothing of theirs, the methods the page
 * sends on its own (the lists it keeps fresh, presence, the chat's side panels). A check's gateway
 * with nothing to say about one of them answers this: never an empty object or null, which no
 * real gateway sends.
 */
export const QUIET_ANSWERS = {
  "vozozor.status": { vozozores: [] },
  "workspace.list": { workspaces: [] },
  "worktree.unattached": { worktrees: [] },
  "worktree.hidden": { worktrees: [] },
  "approval.pending": { pending: [] },
  "port.list": { rev: 1, ports: [] },
  "push.presence": {},
  "review.list": { reviews: [], origin: null },
  "review.queue": { sessions: [] },
  "session.list": { sessions: [], list_version: 1 },
  "session.detach": { detached: true },
  "session.set_last_seen": {},
  "skills.list": { skills: [], removed: [], targets: [], unmanaged: [], agent_skills: [], unsupported: [] },
  "slack.status": { configured: false },
  "system.status": {
    gateway_version: "1.4.2",
    gateway_platform: "linux-x86_64",
    started_at_ms: 1_750_000_000_000,
    uptime_ms: 60_000,
    sessions: { total: 0, running: 0, pending_approvals: 0 },
    p2p_relays: [],
    keep_awake: { mode: "while_agents_run", holding: false, running: 0, reason: null, on_battery: false },
    telemetry: { crash_reports: false },
  },
  "issue.status": { cli: "missing", login: null, repo: null, detail: "gh isn't installed on this machine: install GitHub's gh program to link issues." },
  "agents.list": { agents: [], default_agent_id: "" },
  "worktree.choice": { git: false, mode: "folder" },
};

/** The stand-in's refusal of a parameter it cannot take. */
const invalidParameter = (/** @type {string} */ name, /** @type {string} */ detail) => ({ type: "rpc", code: -32602, message: `parameter \`${name}\` ${detail}` });

/**
 * A check's gateway answer to `method` when it has nothing of its own to say: the quiet answer; the
 * stand-in's refusal of a chat or an agent it does not have; or the refusal of a method it does not
 * know.
 * @param {string} method @param {any} [params] @returns {{ result: unknown } | { error: unknown }}
 */
export const quietAnswer = (method, params = {}) => {
  if (Object.hasOwn(QUIET_ANSWERS, method)) return { result: JSON.parse(JSON.stringify(QUIET_ANSWERS[/** @type {keyof typeof QUIET_ANSWERS} */ (method)])) };
  // The page hands this computer's crash-report choice to its gateway, which answers with it.
  if (method === "system.set_telemetry" && typeof params?.crash_reports === "boolean") return { result: { telemetry: { crash_reports: params.crash_reports } } };
  if (typeof params?.session_id === "string" && (method.startsWith("session.") || method === "capabilities.get"))
    return { error: { type: "rpc", code: -32001, message: `unknown session: ${params.session_id}` } };
  if (typeof params?.vozozor === "string" && method.startsWith("vozozor."))
    return { error: invalidParameter("vozozor", `names no agent of this gateway: ${params.vozozor}`) };
  return { error: methodNotFound(method) };
};

/** The quiet answers as rows of a double's `gw_request` table, after the check's own rows. */
export const quietRows = () => [
  ...Object.entries(QUIET_ANSWERS).map(([method, result]) => ({ when: { method }, result })),
  ...[true, false].map((on) => ({ when: { method: "system.set_telemetry", params: { crash_reports: on } }, result: { telemetry: { crash_reports: on } } })),
  { error: { type: "rpc", code: -32601, message: "method not found" } },
];

/** A setting of the site configuration as `backend_config` reports a built-in default. */
const builtIn = (/** @type {string} */ value) => ({ value, source: "default", fallback: value });

/**
 * What the native shell answers, on a fresh profile of this computer, the commands the page sends
 * on its own at start and as it goes, as the real window's record shows them. The double answers
 * a command the check's table does not name with this: the real shell never refuses these as
 * unknown, so neither may the double.
 * @type {Record<string, import("./bridge-double.mjs").Answer | import("./bridge-double.mjs").Answer[]>}
 */
export const QUIET_SHELL = {
  account_status: { result: { state: "signed_out", reason: null } },
  account_refresh: { result: { state: "signed_out", reason: null } },
  backend_config: { result: { site_origin: builtIn("https://kestrane.invalid"), relay_url: builtIn("https://relay.kestrane.invalid") } },
  editor_list: {
    result: [
      { id: "vscode", name: "VS Code", installed: false },
      { id: "cursor", name: "Cursor", installed: false },
      { id: "windsurf", name: "Windsurf", installed: false },
      { id: "zed", name: "Zed", installed: false },
    ],
  },
  editor_set_machines: { result: null },
  editor_ssh_status: { result: { supported: true, include_present: false } },
  gw_connect_p2p: { result: null },
  gw_events_register: { result: null },
  gw_request: quietRows(),
  history_read: { result: null },
  history_status: { result: { bytes: 0, chats: 0, enabled: true } },
  host_connect: { result: "/run/user/1000/kestrane/gw.sock" },
  host_list: { result: [LOCAL_HOST] },
  last_gateway_update_failure: { result: null },
  linear_status: { result: { connected: false, user_name: null, org_name: null } },
  "plugin:app|version": { result: "1.4.2" },
  "plugin:updater|check": { error: "updater not available" },
  ports_list: { result: [] },
  ports_set_machines: { result: null },
  slack_status: { result: { user: null, bot: null } },
  telemetry_status: {
    result: { crash_reports: true, usage: false, crash_reports_available: false, usage_config: null, install_id: "0b7e4d2c-5a61-4f0e-9c3a-2d8f6b1e7a90" },
  },
};

/** A machine's compatibility rating, as the native side sends it. */
export const compatEvent = (/** @type {string} */ host, /** @type {string} */ status, /** @type {Record<string, unknown>} */ fields = {}) =>
  gatewayEvent(host, "gateway.compat", { status, ...fields });

/** The ratings the browser checks send. */
export const COMPAT_EVENTS = {
  outdated: compatEvent("local", "outdated", {
    gateway_version: "0.1.1",
    expected_gw_version: "0.2.0",
    local_platform: "linux-x86_64",
    gateway_platform: "linux-x86_64",
  }),
  blocked: compatEvent("local", "incompatible", { gateway_version: "0.0.9", expected_gw_version: "0.1.1+b3" }),
  compatibleAgain: compatEvent("local", "compatible", { gateway_version: "0.1.1+b3", expected_gw_version: "0.1.1+b3" }),
  tooOld: compatEvent("local", "too_old", { gateway_version: "0.0.3", expected_gw_version: "0.1.1" }),
};

/** The connection events the browser checks send. */
export const CONNECTION_EVENTS = {
  connected: gatewayEvent("local", "gateway.connected"),
  unhealthy: gatewayEvent("local", "gateway.health", { healthy: false }),
  healthy: gatewayEvent("local", "gateway.health", {}),
  lost: gatewayEvent("local", "gateway.connection_error", { needs_sign_in: false, message: "early eof" }),
};

/**
 * Issue answers as the real sides send them: `issue.get` as the stand-in gateway builds it from
 * `gh issue view` (state words lower-cased, "Open" or "Closed" as label), `linear_issue` as the
 * native side builds it from Linear's answer (the state type, and the state's own name as label).
 */
export const ISSUE_ANSWERS = {
  githubClosed: {
    provider: "github",
    key: "#7",
    number: 7,
    url: "https://github.com/acme/app/issues/7",
    title: "Ports vanish",
    state: "closed",
    state_label: "Closed",
    labels: ["bug"],
    assigned_to_me: false,
    updated_at_ms: 1714608000000,
    body: "Steps",
    comments: [{ author: "ana", created_at_ms: 1714608000000, body: "Seen too" }],
  },
  linearTriage: {
    provider: "linear",
    key: "ENG-4",
    number: null,
    title: "Login loops",
    url: "https://linear.app/acme/issue/ENG-4",
    state: "triage",
    state_label: "Triage",
    labels: [],
    updated_at_ms: 1714608000000,
    assigned_to_me: true,
    body: "",
    comments: [],
    branch_name: null,
  },
};

// Messages between chats, in the shapes the stand-in gateway sends them: a peer is
// { handle, title, agent_id, machine_name }, a message carries message_id, from, to, text,
// direction, hops and report, and a receipt follows it in its own event.

/** A peer as the stand-in names a chat. */
export const collabPeer = (/** @type {string} */ handle, /** @type {string} */ title, machine = "laptop", agent = "scripted") => ({
  handle,
  title,
  agent_id: agent,
  machine_name: machine,
});

/**
 * An agent_message session event.
 * @param {{ id: string, from: object, to: object, text: string, direction: "in" | "out", report?: boolean, human?: boolean }} m
 */
export const agentMessage = ({ id, from, to, text, direction, report = false, human }) => ({
  type: "agent_message",
  message_id: id,
  from,
  to,
  text,
  direction,
  hops: report ? 1 : 0,
  report,
  ...(human === undefined ? {} : { human }),
});

/** An agent_message_delivery session event. */
export const deliveryReceipt = (/** @type {string} */ messageId, /** @type {string} */ state, /** @type {Record<string, string>} */ fields = {}) => ({
  type: "agent_message_delivery",
  receipt: { message_id: messageId, state, ...fields },
});

/** A reception_changed session event. */
export const receptionChanged = (/** @type {boolean} */ paused) => ({ type: "reception_changed", paused });

const HERE = collabPeer("s-1", "Scripted chat");
const THERE = collabPeer("s-2", "Docs pass");

/** The messages of the collaboration check, with every delivery state its rows show. */
export const COLLAB_EVENTS = {
  failed: agentMessage({ id: "msg-failed", from: HERE, to: THERE, text: "Can you rebase onto main?", direction: "out", human: true }),
  failedReceipt: deliveryReceipt("msg-failed", "failed", { reason: "the chat was deleted before the message reached it", request_id: "app-first" }),
  queued: agentMessage({ id: "msg-queued", from: HERE, to: THERE, text: "Hello from the scripted agent.", direction: "out" }),
  queuedReceipt: deliveryReceipt("msg-queued", "queued", { waiting: "turn", request_id: "agent-1" }),
  uncertain: agentMessage({ id: "msg-uncertain", from: HERE, to: THERE, text: "Did this arrive?", direction: "out", human: true }),
  uncertainReceipt: deliveryReceipt("msg-uncertain", "uncertain", { request_id: "app-second" }),
  received: agentMessage({ id: "msg-in", from: THERE, to: HERE, text: "The docs build again.", direction: "in" }),
  paused: receptionChanged(true),
};
/** The machines the checks' host lists hold, as `host_list` gives them. */
export const REMOTE_HOST = Object.freeze({ id: "p2p:remote", alias: "remote", label: "Build box", kind: "p2p" });
export const HOST_LISTS = { local: [LOCAL_HOST], localAndRemote: [LOCAL_HOST, REMOTE_HOST] };

/** A failed set-up of this computer's gateway, as `last_gateway_update_failure` reports it. */
export const UPDATE_FAILURE = Object.freeze({
  trigger: "provision",
  command: "gw service install",
  exit_code: 3,
  log_path: "/home/me/.local/state/kestrane/gw-install.log",
  log_tail: ["unit gw.service not found"],
  at_ms: 1_750_000_000_000,
});

/** The account as a check that is signed out sees it. */
export const SIGNED_OUT = Object.freeze({ state: "signed_out", reason: null });
