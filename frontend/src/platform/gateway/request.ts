// Gateway methods: the one request function and a wrapper per method that fixes its parameters and
// unwraps its result. Parameters go to the daemon exactly as given, with its snake_case keys.
//
//   const { agents } = await agentsList("local");
//   const subscription = await sessionAttach(host, { session_id, since_seq, tail_items: 200 });

import { gwRequestCommand } from "../bridge/commands";
import { isUnknownParam } from "../bridge/errors";
import { PAGE_LOAD_ID } from "../bridge/pageLoad";
import { withoutKey } from "./keys";
import {
  decodeAccountList,
  decodeAttachAnswer,
  decodeCapabilities,
  decodeModelList,
  decodeObject,
  decodePromptAnswer,
  decodeSessionAnswer,
  decodeSystemStatus,
  decodeTelemetrySwitch,
  decodeUsageAnswer,
  decodeVozozorStatus,
  decodeWorkspaceList,
  decodeWorktreeList,
  type Decoder,
  type ModelListAnswer,
} from "./replies";

export type { Decoder } from "./replies";

export type Params = Record<string, unknown>;

/**
 * Sends one gateway method to the host's daemon and resolves with its `result`, read by `decode`.
 * Without a decoder the result stays `unknown`, for callers that read nothing of it or decode it
 * themselves; an answer the decoder refuses rejects like a refusal of the daemon.
 */
export function gwRequest(hostId: string, method: string, params?: Params): Promise<unknown>;
export function gwRequest<T>(hostId: string, method: string, params: Params, decode: Decoder<T>): Promise<T>;
export async function gwRequest<T>(hostId: string, method: string, params: Params = {}, decode?: Decoder<T>): Promise<unknown> {
  const result = await gwRequestCommand(hostId, method, params, PAGE_LOAD_ID);
  return decode === undefined ? result : decode(result);
}

const call = (method: string) => (hostId: string, params: Params = {}) => gwRequest(hostId, method, params, decodeObject);
/** A member of the answer, as it came; each caller's decoder reads it. */
const field =
  (method: string, name: string) =>
  async (hostId: string, params: Params = {}): Promise<unknown> =>
    (await gwRequest(hostId, method, params, decodeObject))[name];
/** The answer as `decode` reads it, for wrappers that only fix the method. */
const member =
  <T>(method: string, decode: Decoder<T>) =>
  (hostId: string, params: Params = {}): Promise<T> =>
    gwRequest(hostId, method, params, decode);
/** A member that is a record, an absent one read as empty (most callers wait only for success); the caller reads its fields. */
const recordField = (method: string, name: string) =>
  member(method, (value) => {
    const record = decodeObject(value)[name];
    return record === undefined || record === null ? {} : decodeObject(record);
  });
/** A member that is a list (`what` names it), an absent one read as empty; the caller reads its entries. */
const listField = (method: string, name: string, what: string) =>
  member(method, (value): unknown[] => {
    const list = decodeObject(value)[name] ?? [];
    if (!Array.isArray(list)) throw new Error(`The gateway sent an unreadable ${what}.`);
    return list;
  });
const done =
  (method: string) =>
  async (hostId: string, params: Params = {}): Promise<void> => {
    await gwRequest(hostId, method, params);
  };

// Agents and capabilities.
/** Decoded by the agents query, entry by entry. */
export const agentsList = (hostId: string) => gwRequest(hostId, "agents.list");
export const capabilitiesGet = member("capabilities.get", decodeCapabilities);

// Collaboration between agents.
export const collabSettings = (hostId: string) => gwRequest(hostId, "collab.settings", {}, decodeObject);
export const collabSetSettings = (hostId: string, settings: unknown) => gwRequest(hostId, "collab.set_settings", { settings }, decodeObject);
export const collabLinks = async (hostId: string) => (await gwRequest(hostId, "collab.links", {}, decodeObject)).links;
export const collabAgents = async (hostId: string, localOnly = false) =>
  (await gwRequest(hostId, "collab.agents", { local_only: localOnly }, decodeObject)).agents;
/** The caller may set `report`; `hops` is always 0 from the page. */
export const collabSend = (hostId: string, message: Params) =>
  gwRequest(hostId, "collab.send", { report: false, ...message, hops: 0 }, decodeObject);
export const collabMessageStatus = (hostId: string, sessionId: string, messageId: string) =>
  gwRequest(hostId, "collab.message_status", { session_id: sessionId, message_id: messageId }, decodeObject);
export const collabSetReception = async (hostId: string, sessionId: string, paused: boolean) => {
  await gwRequest(hostId, "collab.set_reception", { session_id: sessionId, paused });
};
export const collabChats = (hostId: string, params: Params) =>
  gwRequest(hostId, "collab.chats", { include_archived: false, local_only: false, ...params }, decodeObject);
export const collabTree = (hostId: string, sessionId: string) => gwRequest(hostId, "collab.tree", { session_id: sessionId }, decodeObject);
export const collabTranscript = (hostId: string, sessionId: string, reader: string | null = null) =>
  gwRequest(hostId, "collab.transcript", { session_id: sessionId, reader }, decodeObject);
export const collabWhoami = async (hostId: string, sessionId: string) =>
  (await gwRequest(hostId, "collab.whoami", { session_id: sessionId }, decodeObject)).handle;

// Files.
export const fsList = call("fs.list");
export const fsMkdir = call("fs.mkdir");
export const fsSearch = call("fs.search");

// The gateway itself.
export const gatewayUpdate = call("gateway.update");
export const gatewayUpdateStatus = (hostId: string) => gwRequest(hostId, "gateway.update_status", {}, decodeObject);
export const hello = call("hello");

// Agent programs on the machine.
export const vozozorStatus = (hostId: string) => gwRequest(hostId, "vozozor.status", {}, decodeVozozorStatus);
export const vozozorUsage = member("vozozor.usage", decodeUsageAnswer);
export const vozozorInstall = call("vozozor.install");
export const vozozorUninstall = call("vozozor.uninstall");
export const vozozorAuthLogin = call("vozozor.auth_login");
export const vozozorInstallStatus = async (hostId: string) => (await gwRequest(hostId, "vozozor.install_status", {}, decodeObject)).jobs;
export const vozozorUninstallStatus = async (hostId: string) => (await gwRequest(hostId, "vozozor.uninstall_status", {}, decodeObject)).jobs;
export const vozozorAuthLoginStatus = async (hostId: string) => (await gwRequest(hostId, "vozozor.auth_login_status", {}, decodeObject)).jobs;
export const vozozorAuthSet = field("vozozor.auth_set", "status");
export const vozozorAuthClear = async (hostId: string, vozozor: string) =>
  (await gwRequest(hostId, "vozozor.auth_clear", { vozozor }, decodeObject)).status;
export const vozozorAuthLogout = (hostId: string, vozozor: string) => gwRequest(hostId, "vozozor.auth_logout", { vozozor }, decodeObject);
export const vozozorAccountsList = (hostId: string, vozozor: string) => gwRequest(hostId, "vozozor.accounts_list", { vozozor }, decodeAccountList);
export const vozozorAccountsAdd = call("vozozor.accounts_add");
export const vozozorAccountsRemove = (hostId: string, vozozor: string, account: string) =>
  gwRequest(hostId, "vozozor.accounts_remove", { vozozor, account }, decodeObject);
export const vozozorAccountsSetDefault = (hostId: string, vozozor: string, account: string) =>
  gwRequest(hostId, "vozozor.accounts_set_default", { vozozor, account }, decodeObject);

// Hosts that refused `fresh` on `vozozor.models`, for the life of the page.
const refusedFresh = new Set<string>();

/**
 * `vozozor.models`. An older daemon refuses `fresh`; such a host is remembered and asked without
 * it from then on.
 */
export async function vozozorModels(hostId: string, params: Params): Promise<ModelListAnswer> {
  if (refusedFresh.has(hostId)) return gwRequest(hostId, "vozozor.models", withoutKey(params, "fresh"), decodeModelList);
  if (!params.fresh) return gwRequest(hostId, "vozozor.models", params, decodeModelList);
  try {
    return await gwRequest(hostId, "vozozor.models", params, decodeModelList);
  } catch (error) {
    if (!isUnknownParam(error, "fresh")) throw error;
    refusedFresh.add(hostId);
    return gwRequest(hostId, "vozozor.models", withoutKey(params, "fresh"), decodeModelList);
  }
}

// Ports.
/** Decoded by the ports forwarder, entry by entry. */
export const portList = (hostId: string, params: Params = {}) => gwRequest(hostId, "port.list", params);

// Sessions.
/** Decoded by the chat list, which reads each entry alone. */
export const sessionList = (hostId: string, params: Params = {}) => gwRequest(hostId, "session.list", params);
export const sessionCreate = member("session.create", decodeSessionAnswer);
export const sessionGet = member("session.get", decodeSessionAnswer);
export const sessionRestart = recordField("session.restart", "session");
export const sessionFork = recordField("session.fork", "session");
export const sessionPrompt = member("session.prompt", decodePromptAnswer);

/** `session.attach`. An older daemon refuses `tail_items`; the request is then sent once without it. */
export async function sessionAttach(hostId: string, params: Params): Promise<string> {
  const attach = async (p: Params) => {
    const id = await gwRequest(hostId, "session.attach", p, decodeAttachAnswer);
    // The page made the id; an answer naming another is the gateway's fault, and the page keeps its own.
    return typeof id === "string" ? id : String(p.subscription_id);
  };
  if (!("tail_items" in params)) return attach(params);
  try {
    return await attach(params);
  } catch (error) {
    if (!isUnknownParam(error, "tail_items")) throw error;
    return attach(withoutKey(params, "tail_items"));
  }
}

export const sessionItems = call("session.items");
export const sessionCheckouts = listField("session.checkouts", "checkouts", "checkout list");
export const sessionSteer = done("session.steer");
export const sessionSetModel = done("session.set_model");
export const sessionSetEffort = done("session.set_effort");
export const sessionSetGoal = done("session.set_goal");
export const sessionClearGoal = done("session.clear_goal");
export const sessionRewind = done("session.rewind");
export const sessionInterrupt = done("session.interrupt");
export const sessionDetach = done("session.detach");
export const sessionSetTitle = done("session.set_title");
export const sessionSetHidden = done("session.set_hidden");
export const sessionSetLimitContinue = done("session.set_limit_continue");
export const sessionSwitchAccount = done("session.switch_account");
export const sessionSetPinned = done("session.set_pinned");
export const sessionSetLastSeen = done("session.set_last_seen");
export const sessionDelete = done("session.delete");
export const sessionSetApprovalMode = done("session.set_approval_mode");

// Skills and MCP servers.
export const skillsList = (hostId: string) => gwRequest(hostId, "skills.list", {}, decodeObject);
export const skillsFetch = async (hostId: string, source: string) => (await gwRequest(hostId, "skills.fetch", { source }, decodeObject)).job;
export const skillsFetchStatus = async (hostId: string) => (await gwRequest(hostId, "skills.fetch_status", {}, decodeObject)).jobs;
export const skillsInstall = (hostId: string, jobId: string, paths: string[]) =>
  gwRequest(hostId, "skills.install", { job_id: jobId, paths }, decodeObject);
export const skillsExport = (hostId: string, name: string) => gwRequest(hostId, "skills.export", { name }, decodeObject);
export const skillsStage = async (hostId: string, name: string, hash: string, files: unknown) => {
  await gwRequest(hostId, "skills.stage", { name, hash, files });
};
export const skillsCommit = async (
  hostId: string,
  skill: { name: string; hash: string; updated_at: unknown; source?: unknown },
) =>
  (
    await gwRequest(hostId, "skills.commit", {
      name: skill.name,
      hash: skill.hash,
      updated_at: skill.updated_at,
      source: skill.source ?? null,
    }, decodeObject)
  ).applied;
export const skillsRemove = async (hostId: string, name: string, deletedAt: unknown) =>
  (await gwRequest(hostId, "skills.remove", { name, deleted_at: deletedAt }, decodeObject)).applied;
export const skillsAdopt = (hostId: string, name: string, dir: string) => gwRequest(hostId, "skills.adopt", { name, dir }, decodeObject);
export const skillsMcpList = (hostId: string) => gwRequest(hostId, "skills.mcp_list", {}, decodeObject);
export const skillsMcpAdd = (hostId: string, entry: { name: string; server: unknown; agents: unknown; updated_at: unknown }) =>
  gwRequest(hostId, "skills.mcp_add", {
    name: entry.name,
    server: entry.server,
    agents: entry.agents,
    updated_at: entry.updated_at,
  }, decodeObject);
export const skillsMcpLink = (hostId: string, name: string, agent: string, on: boolean) =>
  gwRequest(hostId, "skills.mcp_link", { name, agent, on }, decodeObject);
export const skillsMcpRemove = async (hostId: string, name: string, deletedAt: unknown) =>
  (await gwRequest(hostId, "skills.mcp_remove", { name, deleted_at: deletedAt }, decodeObject)).applied;

// Slack on the gateway.
export const slackGatewayStatus = (hostId: string) => gwRequest(hostId, "slack.status", {}, decodeObject);
export const slackGatewayClear = (hostId: string) => gwRequest(hostId, "slack.clear", {}, decodeObject);

// The machine.
export const systemStatus = (hostId: string) => gwRequest(hostId, "system.status", {}, decodeSystemStatus);
export const systemSetKeepAwake = field("system.set_keep_awake", "keep_awake");
export const systemSetTelemetry = member("system.set_telemetry", decodeTelemetrySwitch);

// Usage.
/** Decoded by the usage summary, which names a machine whose answer does not read. */
export const usageSummary = (hostId: string, params: Params = {}) => gwRequest(hostId, "usage.summary", params);
export const usageSetSettings = call("usage.set_settings");
export const usageSettings = (hostId: string) => gwRequest(hostId, "usage.settings", {}, decodeObject);

// Folders and worktrees.
export const workspaceList = (hostId: string) => gwRequest(hostId, "workspace.list", {}, decodeWorkspaceList);
export const workspaceSetLabel = recordField("workspace.set_label", "workspace");
export const workspaceSetHidden = recordField("workspace.set_hidden", "workspace");
export const worktreeList = async (hostId: string, params: Params): Promise<unknown[]> => {
  const worktrees = (await gwRequest(hostId, "worktree.list", params, decodeObject)).worktrees;
  return Array.isArray(worktrees) ? worktrees : [];
};
export const worktreeCreate = recordField("worktree.create", "worktree");
export const worktreeRemove = done("worktree.remove");
export const worktreeDiff = listField("worktree.diff", "files", "list of changed files");
export const worktreeChoice = call("worktree.choice");
export const worktreeMerge = field("worktree.merge", "outcome");
export const worktreeUnattached = member("worktree.unattached", decodeWorktreeList);
export const worktreeHidden = member("worktree.hidden", decodeWorktreeList);

/** The id the page gives a message it sends to another agent. */
export function newMessageId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return `app-${crypto.randomUUID()}`;
  let random = "";
  for (let i = 0; i < 8; i++) random += Math.floor(Math.random() * 36).toString(36);
  return `app-${Date.now().toString(36)}-${random}`;
}
