// Gateway methods: the one request function and a wrapper per method that fixes its parameters and
// unwraps its result. Parameters go to the daemon exactly as given, with its snake_case keys.
//
//   const { agents } = await agentsList("local");
//   const subscription = await sessionAttach(host, { session_id, since_seq, tail_items: 200 });

import { gwRequestCommand } from "../bridge/commands";
import { isUnknownParam } from "../bridge/errors";
import { PAGE_LOAD_ID } from "../bridge/pageLoad";
import { withoutKey } from "./keys";

export type Params = Record<string, unknown>;
type Result = Record<string, unknown>;

/** Sends one gateway method to the host's daemon and resolves with its `result`. */
export function gwRequest<T = unknown>(hostId: string, method: string, params: Params = {}): Promise<T> {
  return gwRequestCommand<T>(hostId, method, params, PAGE_LOAD_ID);
}

const call = <T = Result>(method: string) => (hostId: string, params: Params = {}) => gwRequest<T>(hostId, method, params);
const field =
  <T>(method: string, name: string) =>
  async (hostId: string, params: Params = {}): Promise<T> =>
    // The member is read as it came; each caller's decoder checks it (session records, checkout lists, ...).
    // eslint-disable-next-line kest/no-crossing-casts
    (await gwRequest<Result | null>(hostId, method, params))?.[name] as T;
const done =
  (method: string) =>
  async (hostId: string, params: Params = {}): Promise<void> => {
    await gwRequest(hostId, method, params);
  };

// Agents and capabilities.
export const agentsList = (hostId: string) => gwRequest<Result>(hostId, "agents.list");
export const capabilitiesGet = field<Result>("capabilities.get", "capabilities");

// Collaboration between agents.
export const collabSettings = (hostId: string) => gwRequest<Result>(hostId, "collab.settings");
export const collabSetSettings = (hostId: string, settings: unknown) => gwRequest<Result>(hostId, "collab.set_settings", { settings });
export const collabLinks = async (hostId: string) => (await gwRequest<Result | null>(hostId, "collab.links"))?.links;
export const collabAgents = async (hostId: string, localOnly = false) =>
  (await gwRequest<Result | null>(hostId, "collab.agents", { local_only: localOnly }))?.agents;
/** The caller may set `report`; `hops` is always 0 from the page. */
export const collabSend = (hostId: string, message: Params) =>
  gwRequest<Result>(hostId, "collab.send", { report: false, ...message, hops: 0 });
export const collabMessageStatus = (hostId: string, sessionId: string, messageId: string) =>
  gwRequest<Result>(hostId, "collab.message_status", { session_id: sessionId, message_id: messageId });
export const collabSetReception = async (hostId: string, sessionId: string, paused: boolean) => {
  await gwRequest(hostId, "collab.set_reception", { session_id: sessionId, paused });
};
export const collabChats = (hostId: string, params: Params) =>
  gwRequest<Result>(hostId, "collab.chats", { include_archived: false, local_only: false, ...params });
export const collabTree = (hostId: string, sessionId: string) => gwRequest<Result>(hostId, "collab.tree", { session_id: sessionId });
export const collabTranscript = (hostId: string, sessionId: string, reader: string | null = null) =>
  gwRequest<Result>(hostId, "collab.transcript", { session_id: sessionId, reader });
export const collabWhoami = async (hostId: string, sessionId: string) =>
  (await gwRequest<Result | null>(hostId, "collab.whoami", { session_id: sessionId }))?.handle;

// Files.
export const fsList = call("fs.list");
export const fsMkdir = call("fs.mkdir");
export const fsSearch = call("fs.search");

// The gateway itself.
export const gatewayUpdate = call("gateway.update");
export const gatewayUpdateStatus = (hostId: string) => gwRequest<Result>(hostId, "gateway.update_status", {});
export const hello = call("hello");

// Agent programs on the machine.
export const vozozorStatus = async (hostId: string) => (await gwRequest<Result | null>(hostId, "vozozor.status"))?.vozozores;
export const vozozorUsage = call("vozozor.usage");
export const vozozorInstall = call("vozozor.install");
export const vozozorUninstall = call("vozozor.uninstall");
export const vozozorAuthLogin = call("vozozor.auth_login");
export const vozozorInstallStatus = async (hostId: string) => (await gwRequest<Result | null>(hostId, "vozozor.install_status"))?.jobs;
export const vozozorUninstallStatus = async (hostId: string) => (await gwRequest<Result | null>(hostId, "vozozor.uninstall_status"))?.jobs;
export const vozozorAuthLoginStatus = async (hostId: string) => (await gwRequest<Result | null>(hostId, "vozozor.auth_login_status"))?.jobs;
export const vozozorAuthSet = field<unknown>("vozozor.auth_set", "status");
export const vozozorAuthClear = async (hostId: string, vozozor: string) =>
  (await gwRequest<Result | null>(hostId, "vozozor.auth_clear", { vozozor }))?.status;
export const vozozorAuthLogout = (hostId: string, vozozor: string) => gwRequest<Result>(hostId, "vozozor.auth_logout", { vozozor });
export const vozozorAccountsList = (hostId: string, vozozor: string) => gwRequest<Result>(hostId, "vozozor.accounts_list", { vozozor });
export const vozozorAccountsAdd = call("vozozor.accounts_add");
export const vozozorAccountsRemove = (hostId: string, vozozor: string, account: string) =>
  gwRequest<Result>(hostId, "vozozor.accounts_remove", { vozozor, account });
export const vozozorAccountsSetDefault = (hostId: string, vozozor: string, account: string) =>
  gwRequest<Result>(hostId, "vozozor.accounts_set_default", { vozozor, account });

// Hosts that refused `fresh` on `vozozor.models`, for the life of the page.
const refusedFresh = new Set<string>();

/**
 * `vozozor.models`. An older daemon refuses `fresh`; such a host is remembered and asked without
 * it from then on.
 */
export async function vozozorModels(hostId: string, params: Params): Promise<Result> {
  if (refusedFresh.has(hostId)) return gwRequest<Result>(hostId, "vozozor.models", withoutKey(params, "fresh"));
  if (!params.fresh) return gwRequest<Result>(hostId, "vozozor.models", params);
  try {
    return await gwRequest<Result>(hostId, "vozozor.models", params);
  } catch (error) {
    if (!isUnknownParam(error, "fresh")) throw error;
    refusedFresh.add(hostId);
    return gwRequest<Result>(hostId, "vozozor.models", withoutKey(params, "fresh"));
  }
}

// Ports.
export const portList = call("port.list");

// Sessions.
export const sessionList = (hostId: string, params: Params = {}) => gwRequest<Result>(hostId, "session.list", params);
export const sessionCreate = field<Result>("session.create", "session");
export const sessionGet = field<Result>("session.get", "session");
export const sessionRestart = field<Result>("session.restart", "session");
export const sessionFork = field<Result>("session.fork", "session");
export const sessionPrompt = field<string>("session.prompt", "turn_id");

/** `session.attach`. An older daemon refuses `tail_items`; the request is then sent once without it. */
export async function sessionAttach(hostId: string, params: Params): Promise<string> {
  const attach = async (p: Params) => {
    const id = (await gwRequest<Result | null>(hostId, "session.attach", p))?.subscription_id;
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
export const sessionCheckouts = field<unknown[]>("session.checkouts", "checkouts");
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
export const skillsList = (hostId: string) => gwRequest<Result>(hostId, "skills.list");
export const skillsFetch = async (hostId: string, source: string) => (await gwRequest<Result | null>(hostId, "skills.fetch", { source }))?.job;
export const skillsFetchStatus = async (hostId: string) => (await gwRequest<Result | null>(hostId, "skills.fetch_status"))?.jobs;
export const skillsInstall = (hostId: string, jobId: string, paths: string[]) =>
  gwRequest<Result>(hostId, "skills.install", { job_id: jobId, paths });
export const skillsExport = (hostId: string, name: string) => gwRequest<Result>(hostId, "skills.export", { name });
export const skillsStage = async (hostId: string, name: string, hash: string, files: unknown) => {
  await gwRequest(hostId, "skills.stage", { name, hash, files });
};
export const skillsCommit = async (
  hostId: string,
  skill: { name: string; hash: string; updated_at: unknown; source?: unknown },
) =>
  (
    await gwRequest<Result | null>(hostId, "skills.commit", {
      name: skill.name,
      hash: skill.hash,
      updated_at: skill.updated_at,
      source: skill.source ?? null,
    })
  )?.applied;
export const skillsRemove = async (hostId: string, name: string, deletedAt: unknown) =>
  (await gwRequest<Result | null>(hostId, "skills.remove", { name, deleted_at: deletedAt }))?.applied;
export const skillsAdopt = (hostId: string, name: string, dir: string) => gwRequest<Result>(hostId, "skills.adopt", { name, dir });
export const skillsMcpList = (hostId: string) => gwRequest<Result>(hostId, "skills.mcp_list");
export const skillsMcpAdd = (hostId: string, entry: { name: string; server: unknown; agents: unknown; updated_at: unknown }) =>
  gwRequest<Result>(hostId, "skills.mcp_add", {
    name: entry.name,
    server: entry.server,
    agents: entry.agents,
    updated_at: entry.updated_at,
  });
export const skillsMcpLink = (hostId: string, name: string, agent: string, on: boolean) =>
  gwRequest<Result>(hostId, "skills.mcp_link", { name, agent, on });
export const skillsMcpRemove = async (hostId: string, name: string, deletedAt: unknown) =>
  (await gwRequest<Result | null>(hostId, "skills.mcp_remove", { name, deleted_at: deletedAt }))?.applied;

// Slack on the gateway.
export const slackGatewayStatus = (hostId: string) => gwRequest<Result>(hostId, "slack.status");
export const slackGatewayClear = (hostId: string) => gwRequest<Result>(hostId, "slack.clear");

// The machine.
export const systemStatus = (hostId: string) => gwRequest<Result>(hostId, "system.status", {});
export const systemSetKeepAwake = field<unknown>("system.set_keep_awake", "keep_awake");
export const systemSetTelemetry = field<unknown>("system.set_telemetry", "telemetry");

// Usage.
export const usageSummary = call("usage.summary");
export const usageSetSettings = call("usage.set_settings");
export const usageSettings = (hostId: string) => gwRequest<Result>(hostId, "usage.settings");

// Folders and worktrees.
export const workspaceList = async (hostId: string) => (await gwRequest<Result | null>(hostId, "workspace.list", {}))?.workspaces;
export const workspaceSetLabel = field<Result>("workspace.set_label", "workspace");
export const workspaceSetHidden = field<Result>("workspace.set_hidden", "workspace");
export const worktreeList = async (hostId: string, params: Params): Promise<unknown[]> => {
  const worktrees = (await gwRequest<Result | null>(hostId, "worktree.list", params))?.worktrees;
  return Array.isArray(worktrees) ? worktrees : [];
};
export const worktreeCreate = field<Result>("worktree.create", "worktree");
export const worktreeRemove = done("worktree.remove");
export const worktreeDiff = field<unknown[]>("worktree.diff", "files");
export const worktreeChoice = call("worktree.choice");
export const worktreeMerge = field<unknown>("worktree.merge", "outcome");
export const worktreeUnattached = field<unknown[]>("worktree.unattached", "worktrees");
export const worktreeHidden = field<unknown[]>("worktree.hidden", "worktrees");

/** The id the page gives a message it sends to another agent. */
export function newMessageId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return `app-${crypto.randomUUID()}`;
  let random = "";
  for (let i = 0; i < 8; i++) random += Math.floor(Math.random() * 36).toString(36);
  return `app-${Date.now().toString(36)}-${random}`;
}
