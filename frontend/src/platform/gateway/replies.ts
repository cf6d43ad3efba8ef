// The gateway's answers, decoded where they come in: each decoder reads a whole answer and gives
// the part its request wrapper hands on. In a list, an entry that does not fit is dropped on its
// own and its neighbours stay; an answer that does not fit as a whole is refused with a sentence,
// which the caller meets like any refusal (a query backs off, an action shows it). A field of the
// wrong type that a record can do without is left out rather than costing the record. Records
// keep the fields they do not name, for the screens that read further.
//
//   const rows = decodeVozozorStatus(await gwRequest(host, "vozozor.status"));   // VozozorStatusRow[]

import { decodeWith, lenient, listOf } from "../../shared/decode";
import { isObject, type Fields } from "../../shared/fields";
import { z } from "../../shared/schema";

/** Reads a gateway answer into what the page uses, or throws a sentence when it cannot. */
export type Decoder<T> = (value: unknown) => T;

const MAX_AGENT_ROWS = 500;
const MAX_WORKSPACES = 5000;
const MAX_WORKTREES = 5000;
const MAX_PENDING = 5000;
const MAX_MODELS = 1000;
const MAX_ACCOUNTS = 200;
const MAX_RELAYS = 64;

const unreadable = (what: string) => `The gateway sent an unreadable ${what}.`;
const nullableText = lenient(z.string().nullable());
const flag = lenient(z.boolean());
const id = z.string().min(1);

/** Any answer that is a JSON object, for wrappers whose callers read its members themselves. */
export const decodeObject: Decoder<Fields> = (value) => {
  if (!isObject(value)) throw new Error(unreadable("answer"));
  return value;
};

/** An answer the page reads nothing of: whatever came, the request succeeded. */
export const ignoreAnswer: Decoder<void> = () => undefined;

// vozozor.status: the agent programs the machine supports.
const vozozorRow = z.looseObject({
  vozozor: id,
  label: lenient(z.string()),
  installed: flag,
  auth: lenient(z.string()),
  undetermined: flag,
  detail: nullableText,
});
export type VozozorStatusRow = z.output<typeof vozozorRow>;
const vozozorStatus = z.looseObject({ vozozores: listOf(vozozorRow, MAX_AGENT_ROWS) });
export const decodeVozozorStatus: Decoder<VozozorStatusRow[]> = (value) =>
  decodeWith(vozozorStatus, value, unreadable("agent status")).vozozores;

// workspace.list: the machine's projects.
const workspace = z.looseObject({ path: id, label: nullableText, hidden_at: lenient(z.number().nullable()) });
export type WorkspaceRecord = z.output<typeof workspace>;
const workspaceList = z.looseObject({ workspaces: listOf(workspace, MAX_WORKSPACES) });
export const decodeWorkspaceList: Decoder<WorkspaceRecord[]> = (value) =>
  decodeWith(workspaceList, value, unreadable("project list")).workspaces;

// system.status: the machine's own state; each part is left out when it does not read.
const telemetrySwitch = z.looseObject({ crash_reports: z.boolean() });
const systemStatus = z.looseObject({
  keep_awake: lenient(z.looseObject({ mode: z.string() })),
  telemetry: lenient(telemetrySwitch),
  p2p_relays: lenient(z.array(z.string()).max(MAX_RELAYS)),
  p2p_relay: nullableText,
  p2p_endpoint_id: nullableText,
});
export type SystemStatus = z.output<typeof systemStatus>;
export const decodeSystemStatus: Decoder<SystemStatus> = (value) => decodeWith(systemStatus, value, unreadable("machine status"));

// system.set_telemetry: the switch as it now stands.
const telemetryAnswer = z.looseObject({ telemetry: telemetrySwitch });
export const decodeTelemetrySwitch: Decoder<z.output<typeof telemetrySwitch>> = (value) =>
  decodeWith(telemetryAnswer, value, unreadable("crash-report setting")).telemetry;

// session.create, session.get: one chat's record, which must name the chat.
const sessionAnswer = z.looseObject({ session: z.looseObject({ id }) });
export type SessionAnswer = z.output<typeof sessionAnswer>["session"];
export const decodeSessionAnswer: Decoder<SessionAnswer> = (value) => decodeWith(sessionAnswer, value, unreadable("chat record")).session;

// session.attach: the page made the subscription id; the answer may repeat it.
const attachAnswer = z.looseObject({ subscription_id: lenient(z.string()) });
export const decodeAttachAnswer: Decoder<string | undefined> = (value) =>
  decodeWith(attachAnswer, value, unreadable("answer to attaching a chat")).subscription_id;

// session.prompt: the prompt was taken; the turn's id is a courtesy no caller needs.
const promptAnswer = z.looseObject({ turn_id: lenient(z.string()) });
export const decodePromptAnswer: Decoder<string | undefined> = (value) =>
  decodeWith(promptAnswer, value, unreadable("answer to a prompt")).turn_id;

// vozozor.models: an agent's model catalogue.
const modelEntry = z.looseObject({ value: id });
const modelList = z.looseObject({
  models: listOf(modelEntry, MAX_MODELS)
    .optional()
    .transform((list) => list ?? []),
  default_model: nullableText,
  default_effort: nullableText,
});
export type ModelListAnswer = z.output<typeof modelList>;
export const decodeModelList: Decoder<ModelListAnswer> = (value) => decodeWith(modelList, value, unreadable("model list"));

// vozozor.accounts_list: an agent's accounts on the machine.
const accountList = z.looseObject({
  accounts: listOf(z.looseObject({ id }), MAX_ACCOUNTS)
    .optional()
    .transform((list) => list ?? []),
});
export type AccountListAnswer = z.output<typeof accountList>;
export const decodeAccountList: Decoder<AccountListAnswer> = (value) => decodeWith(accountList, value, unreadable("account list"));

// vozozor.usage: an account's usage windows, or a detail that says why there are none.
const usageAnswer = z.looseObject({ usage: lenient(z.looseObject({}).nullable()), detail: nullableText });
export type UsageAnswer = z.output<typeof usageAnswer>;
export const decodeUsageAnswer: Decoder<UsageAnswer> = (value) => decodeWith(usageAnswer, value, unreadable("usage answer"));

// capabilities.get: what the chat's agent can do; a switch that does not read counts as unknown.
const capabilities = z.looseObject({
  steer: flag,
  rewind: flag,
  fork: flag,
  persist_rules: flag,
  updated_input: flag,
  cancel_turn: flag,
  context_usage: flag,
  set_model: flag,
  set_mode: flag,
  set_effort: flag,
  set_goal: flag,
  collab: flag,
  commands_between_turns: flag,
});
export type CapabilitiesAnswer = z.output<typeof capabilities>;
const capabilitiesAnswer = z.looseObject({ capabilities });
export const decodeCapabilities: Decoder<CapabilitiesAnswer> = (value) =>
  decodeWith(capabilitiesAnswer, value, unreadable("list of the chat's capabilities")).capabilities;

// worktree.unattached, worktree.hidden: a project's worktrees.
const worktree = z.looseObject({ path: id, id: lenient(z.string()), branch: nullableText, base_ref: nullableText, status: lenient(z.string()) });
export type WorktreeRecord = z.output<typeof worktree>;
const worktreeList = z.looseObject({ worktrees: listOf(worktree, MAX_WORKTREES) });
export const decodeWorktreeList: Decoder<WorktreeRecord[]> = (value) => decodeWith(worktreeList, value, unreadable("worktree list")).worktrees;

// approval.pending: the chats that wait for an approval; an absent list is an empty one.
const pendingApproval = z.looseObject({ session: id });
export type PendingApproval = z.output<typeof pendingApproval>;
const pendingList = z.looseObject({
  pending: listOf(pendingApproval, MAX_PENDING)
    .optional()
    .transform((list) => list ?? []),
});
export const decodePendingApprovals: Decoder<PendingApproval[]> = (value) =>
  decodeWith(pendingList, value, unreadable("list of waiting approvals")).pending;
