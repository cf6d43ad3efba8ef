// Readers of what crossed into the page: each command reply, channel message and shell event goes
// to the decoder the page reads it with, and a reader says what that decoder dropped, read only in
// part or could not read. A message that nothing reads is a finding too, unless TAKEN_AS_IS names
// it with the reason the page needs no decoder for it. Which of the page's gateway requests a run
// reaches depends on its timing (a list refreshed, a last-seen mark sent), so every method the page
// sends has its reader here, reached or not.

import { decodeAccountMachines, decodeAccountStatus, decodeBackendConfig } from "../platform/bridge/accountDecode";
import { decodeGatewayEvent, type GatewayEventItem } from "../platform/gateway/events";
import { decodeAgentList } from "../platform/gateway/queries";
import * as replies from "../platform/gateway/replies";
import * as native from "../platform/bridge/replyDecode";
import * as integrations from "../platform/bridge/integrationDecode";
import { decodeListAnswer } from "../model/chatlist/list";
import { decodePortList } from "../features/ports/model";
import { decodeTranscription, decodeVoiceUsageReply } from "../features/composer/voice/audio";
import { decodeSubscriptionNotification } from "../model/transcript/subscription";
import { decodeFullIssue, decodeIssueList, decodeSourceStatus } from "../model/issues/model";
import { decodeSkillsList, type SkillsList } from "../model/skills/decode";
import { isObject } from "../shared/fields";

export type Recorded = { kind: "reply" | "channel" | "bytes" | "event"; name: string; status?: number; text?: string; bytes?: number };

/** What a reader found wrong with a value; empty when the page reads all of it. */
type Reader = (value: unknown) => string[];

/** A decoder that throws or gives nothing when it cannot read the value. */
const whole =
  (decode: (value: unknown) => unknown): Reader =>
  (value) => {
    try {
      const decoded = decode(value);
      return decoded === undefined || decoded === null ? ["decoded to nothing"] : [];
    } catch (error) {
      return [`unreadable: ${String(error)}`];
    }
  };

/** A list decoder that drops bad entries: every entry must survive. */
const everyEntry =
  <T>(decode: (value: unknown) => T, raw: (value: unknown) => unknown[] | undefined, kept: (decoded: T) => unknown[] | undefined): Reader =>
  (value) => {
    try {
      const decoded = decode(value);
      const listed = raw(value);
      // A list that did not come reads as none to the page, which hides a double that forgot it.
      if (listed === undefined) return ["no list"];
      const before = listed.length;
      const after = kept(decoded)?.length ?? 0;
      return after === before ? [] : [`${before - after} of ${before} entries dropped`];
    } catch (error) {
      return [`unreadable: ${String(error)}`];
    }
  };

const acknowledgement: Reader = (value) => (value === null ? [] : ["an acknowledgement that carries a value"]);

/** An answer whose value the page reads nothing of (it waits for the request to succeed). */
const nothingRead: Reader = () => [];

const field = (name: string) => (value: unknown) => (isObject(value) && Array.isArray(value[name]) ? (value[name] as unknown[]) : undefined);
const member = (name: string) => (value: unknown) => (isObject(value) ? value[name] : undefined);
const asList = (value: unknown) => (Array.isArray(value) ? value : undefined);

/** The fields of `raw` that came with a value and that the decoder left out. */
const lostFields = (raw: unknown, decoded: unknown): string[] =>
  isObject(raw) && isObject(decoded)
    ? Object.keys(raw)
        .filter((key) => raw[key] !== undefined && decoded[key] === undefined)
        .map((key) => `its ${key} left out`)
    : [];

/** A record decoder that leaves out fields it cannot read: every field that came must be read. */
const wholeRecord =
  (decode: (value: unknown) => unknown, part: (value: unknown) => unknown = (v) => v): Reader =>
  (value) => {
    const problems = whole(decode)(value);
    return problems.length > 0 ? problems : lostFields(part(value), decode(value));
  };

/** A list decoder whose entries also leave out what they cannot read: every entry and its fields must survive. */
const everyField =
  <T>(decode: (value: unknown) => T, raw: (value: unknown) => unknown[] | undefined, kept: (decoded: T) => unknown[] | undefined): Reader =>
  (value) => {
    const problems = everyEntry(decode, raw, kept)(value);
    if (problems.length > 0) return problems;
    const before = raw(value) ?? [];
    const after = kept(decode(value)) ?? [];
    return before.flatMap((entry, i) => lostFields(entry, after[i]));
  };

const list = <T>(decode: (value: unknown) => T[], name: string): Reader => everyField(decode, field(name), (d) => d);

/** Gateway replies by method. */
const GATEWAY_READERS: Record<string, Reader> = {
  // A long poll that timed out answers "unchanged" and rightly carries no list.
  "session.list": (value) => {
    const unchanged = (() => {
      try {
        return decodeListAnswer(value, false).unchanged;
      } catch {
        return false;
      }
    })();
    return unchanged ? [] : everyEntry((v) => decodeListAnswer(v, false), field("sessions"), (d) => ("sessions" in d ? d.sessions : undefined))(value);
  },
  "agents.list": everyEntry(decodeAgentList, field("agents"), (d) => d.agents),
  "port.list": everyEntry(decodePortList, field("ports"), (d) => d.ports),
  "vozozor.status": list(replies.decodeVozozorStatus, "vozozores"),
  "workspace.list": list(replies.decodeWorkspaceList, "workspaces"),
  "worktree.unattached": list(replies.decodeWorktreeList, "worktrees"),
  "worktree.hidden": list(replies.decodeWorktreeList, "worktrees"),
  "approval.pending": list(replies.decodePendingApprovals, "pending"),
  "vozozor.models": everyField(replies.decodeModelList, field("models"), (d) => d.models),
  "vozozor.accounts_list": everyField(replies.decodeAccountList, field("accounts"), (d) => d.accounts),
  "system.status": wholeRecord(replies.decodeSystemStatus),
  "system.set_telemetry": wholeRecord(replies.decodeTelemetrySwitch, member("telemetry")),
  "session.create": wholeRecord(replies.decodeSessionAnswer, member("session")),
  "session.get": wholeRecord(replies.decodeSessionAnswer, member("session")),
  "session.attach": whole(replies.decodeAttachAnswer),
  "session.prompt": whole(replies.decodePromptAnswer),
  "vozozor.usage": wholeRecord(replies.decodeUsageAnswer),
  "capabilities.get": wholeRecord(replies.decodeCapabilities, member("capabilities")),
  "issue.get": wholeRecord((v) => decodeFullIssue(v, "github")),
  "issue.list": everyField((v) => decodeIssueList(v, "github"), field("issues"), (d) => d),
  "issue.status": wholeRecord(decodeSourceStatus),
  // The skills screen's lists, each of which drops an entry it cannot read.
  "skills.list": (value) =>
    (["skills", "removed", "targets", "unmanaged", "agent_skills"] as const).flatMap((name) =>
      everyEntry(decodeSkillsList, field(name), (d: SkillsList) => d[name])(value).map((p) => `${name}: ${p}`),
    ),
};

// Answers the page reads nothing of: the request's success is all it waits for.
for (const method of [
  "push.presence", "approval.respond", "session.steer", "session.set_model", "session.set_effort", "session.set_goal", "session.clear_goal",
  "session.rewind", "session.interrupt", "session.detach", "session.set_title", "session.set_hidden", "session.set_limit_continue",
  "session.switch_account", "session.set_pinned", "session.set_last_seen", "session.delete", "session.set_approval_mode", "session.set_reviewed",
  "session.set_issue", "worktree.remove", "collab.set_reception", "skills.stage", "review.comment_delete", "push.unregister",
]) GATEWAY_READERS[method] ??= nothingRead;

// Answers whose members their callers read and decode: the answer must be an object.
for (const method of [
  "hello", "fs.list", "fs.mkdir", "fs.search", "gateway.update", "gateway.update_status", "vozozor.install", "vozozor.uninstall",
  "vozozor.auth_login", "vozozor.accounts_add", "vozozor.install_status", "vozozor.uninstall_status", "vozozor.auth_login_status",
  "vozozor.auth_set", "vozozor.auth_clear", "vozozor.auth_logout", "vozozor.accounts_remove", "vozozor.accounts_set_default", "session.items",
  "session.restart", "session.fork", "session.checkouts", "usage.summary", "usage.set_settings", "usage.settings", "worktree.list",
  "worktree.create", "worktree.diff", "worktree.choice", "worktree.merge", "workspace.set_label", "workspace.set_hidden",
  "system.set_keep_awake", "collab.settings", "collab.set_settings", "collab.links", "collab.agents", "collab.send", "collab.message_status",
  "collab.chats", "collab.tree", "collab.transcript", "collab.whoami", "skills.fetch", "skills.fetch_status", "skills.install",
  "skills.export", "skills.commit", "skills.remove", "skills.adopt", "skills.mcp_list", "skills.mcp_add", "skills.mcp_link",
  "skills.mcp_remove", "slack.status", "slack.clear", "review.queue", "review.comment_add", "review.comment_list", "review.diff",
  "review.send", "review.dispatch", "review.list", "review.forward",
]) GATEWAY_READERS[method] ??= whole(replies.decodeObject);

/** A reply that may be none (null), read by `reader` when it is one. */
const orNone =
  (reader: Reader): Reader =>
  (value) =>
    value === null ? [] : reader(value);

/** Replies by the name the shell records them under: the command, with the gateway method it carries. */
const REPLY_READERS: Record<string, Reader> = {
  account_status: whole(decodeAccountStatus),
  account_refresh: whole(decodeAccountStatus),
  account_sign_in_begin: whole(decodeAccountStatus),
  account_sign_in_cancel: whole(decodeAccountStatus),
  account_sign_out: whole(decodeAccountStatus),
  backend_config: whole(decodeBackendConfig),
  backend_config_set: whole(decodeBackendConfig),
  account_machines: everyField(decodeAccountMachines, field("machines"), (d) => d.machines),
  account_link_host: everyField(decodeAccountMachines, field("machines"), (d) => d.machines),
  account_machine_approve: everyField(decodeAccountMachines, field("machines"), (d) => d.machines),
  account_machine_remove: everyField(decodeAccountMachines, field("machines"), (d) => d.machines),
  host_list: everyField(native.decodeHostList, asList, (d) => d),
  host_install: wholeRecord(native.decodeInstallResult),
  gateway_push_gw: whole(native.decodePushGwResult),
  update_local_gateway: whole(native.decodeUpdateOutput),
  local_gateway_install_command: whole(native.decodeInstallCommand),
  last_gateway_update_failure: orNone(wholeRecord(native.decodeUpdateFailure)),
  telemetry_status: wholeRecord(native.decodeTelemetryState),
  telemetry_set: wholeRecord(native.decodeTelemetryState),
  // No copy of the chat yet reads as none.
  history_read: orNone(everyEntry(native.decodeHistoryCopy, field("events"), (d) => d?.events)),
  history_status: wholeRecord(native.decodeHistoryStatus),
  editor_list: everyField(native.decodeEditorList, asList, (d) => d),
  editor_ssh_status: wholeRecord(native.decodeEditorSshStatus),
  preview_capture: wholeRecord(native.decodeCapture),
  terminal_open: wholeRecord(native.decodeTerminalOpened),
  ...Object.fromEntries(Object.entries(GATEWAY_READERS).map(([method, reader]) => [`gw_request ${method}`, reader])),
  ports_list: everyField(native.decodePortForwards, asList, (d) => d),
  ports_holders: everyField(native.decodePortHolders, asList, (d) => d),
  ports_open: wholeRecord(native.decodePortOpened),
  linear_status: wholeRecord(integrations.decodeLinearStatus),
  linear_connect: wholeRecord(integrations.decodeLinearStatus),
  linear_disconnect: wholeRecord(integrations.decodeLinearStatus),
  linear_issues: everyField(integrations.decodeLinearIssues, asList, (d) => d),
  linear_issue: wholeRecord(integrations.decodeLinearIssue),
  slack_status: whole(integrations.decodeSlackStatusReply),
  slack_connect: whole(integrations.decodeSlackStatusReply),
  slack_disconnect: whole(integrations.decodeSlackStatusReply),
  slack_thread: wholeRecord(integrations.decodeSlackThreadReply),
  slack_share: whole(integrations.decodeGatewayAnswer),
  push_grant: wholeRecord(integrations.decodePushGrant),
  push_register_device: wholeRecord(integrations.decodePushDevice),
  push_take_launch_tap: orNone(wholeRecord(integrations.decodePushTap)),
  voice_usage: wholeRecord(decodeVoiceUsageReply),
  voice_transcribe: wholeRecord(decodeTranscription),
  "plugin:app|version": whole(native.decodeAppVersion),
  "plugin:notification|is_permission_granted": whole(native.decodePermission),
  "plugin:updater|check": orNone(wholeRecord(native.decodeUpdateOffer)),
  // Acknowledgements: the caller waits for them and reads no value, so none may come.
  ...Object.fromEntries(
    [
      "set_app_icon", "telemetry_report_error", "gw_connect_p2p", "gw_events_register", "ports_claim", "ports_close", "ports_set_machines",
      "collab_link", "host_forget", "pairing_save", "history_clear", "history_forget", "history_set_enabled", "terminal_close", "terminal_end",
      "terminal_resize", "terminal_write", "editor_open", "editor_set_machines", "editor_ssh_install", "editor_ssh_uninstall", "preview_close",
      "preview_navigate", "preview_open", "preview_pick", "preview_set_bounds", "push_account_register", "push_account_unregister",
      "slack_notify", "plugin:opener|open_url", "plugin:notification|notify", "plugin:updater|download_and_install", "plugin:resources|close",
      "plugin:process|restart",
    ].map((name) => [name, acknowledgement]),
  ),
};

/** Shell events by name. */
const EVENT_READERS: Record<string, Reader> = {
  "account-changed": whole(decodeAccountStatus),
  "account-machines-changed": whole(decodeAccountMachines),
  "backend-changed": whole(decodeBackendConfig),
};

const SUBSCRIPTION_METHODS = new Set(["snapshot", "replay", "event", "detached"]);

/** One item of the gateway event channel, by the decoder its method goes to. */
function readGatewayItem(item: unknown): string[] {
  if (!isObject(item) || typeof item.host_id !== "string" || typeof item.method !== "string") return ["not an event item"];
  const event = item as GatewayEventItem;
  if (event.method.startsWith("gateway.")) return decodeGatewayEvent(event) === undefined ? ["dropped by the gateway event decoder"] : [];
  if (SUBSCRIPTION_METHODS.has(event.method))
    return decodeSubscriptionNotification(event) === undefined ? ["dropped by the subscription decoder"] : [];
  return TAKEN_AS_IS[`gateway event ${event.method}`] === undefined ? ["no decoder reads it"] : [];
}

/**
 * Messages the page takes without a decoder of its own, each with the reason. Keys: a reply's
 * recorded name, "gateway event METHOD" or "event NAME".
 */
const TAKEN_AS_IS: Record<string, string> = {
  host_connect: "the caller waits for the connection and reads nothing of the answer",
};

export type Finding = { what: string; problems: string[] };

export function readRecorded(line: Recorded): Finding {
  const what = `${line.kind} ${line.name}`;
  if (line.kind === "bytes") {
    // Raw output (a terminal's): the page hands the bytes on as they are.
    return { what, problems: typeof line.text === "string" && /^[A-Za-z0-9+/]*=*$/.test(line.text) ? [] : ["not base64"] };
  }
  let value: unknown;
  try {
    value = JSON.parse(line.text ?? "");
  } catch {
    // The bridge script parses every message before any handler sees it.
    return { what, problems: ["not JSON"] };
  }
  if (line.kind === "reply") {
    // A refusal is read by the error helpers, which take any value and look for what they know.
    if (line.status !== 200) return { what: `${what} (refused)`, problems: [] };
    const reader = REPLY_READERS[line.name];
    if (reader !== undefined) return { what, problems: reader(value) };
    if (TAKEN_AS_IS[line.name] !== undefined) return { what, problems: [] };
    return { what, problems: ["no decoder reads it"] };
  }
  if (line.kind === "event") {
    const reader = EVENT_READERS[line.name];
    if (reader !== undefined) return { what, problems: reader(value) };
    return { what, problems: TAKEN_AS_IS[`event ${line.name}`] === undefined ? ["no decoder reads it"] : [] };
  }
  if (line.name === "gw_events_register") {
    if (!Array.isArray(value)) return { what, problems: ["a batch that is not a list"] };
    const problems = value.flatMap((item) => readGatewayItem(item).map((p) => `${isObject(item) ? String(item.method) : "?"}: ${p}`));
    return { what, problems };
  }
  if (line.name === "terminal_open") {
    // The terminal's control and status messages: any object is taken, by its "type".
    return { what, problems: isObject(value) ? [] : ["not an object"] };
  }
  return { what, problems: ["a channel no decoder reads"] };
}

