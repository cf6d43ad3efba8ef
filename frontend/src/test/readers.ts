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
import { decodeHostList, decodeTelemetryState, decodeTerminalOpened, decodeUpdateFailure } from "../platform/bridge/replyDecode";
import { readEditorList } from "../model/editor/editor";
import { readCopy } from "../model/transcript/history";
import { decodeListAnswer } from "../model/chatlist/list";
import { decodeSlackStatus } from "../model/slack/status";
import { decodeNativeForwards, decodePortList } from "../features/ports/model";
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
      const before = raw(value)?.length ?? 0;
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
  "session.list": everyEntry((v) => decodeListAnswer(v, false), field("sessions"), (d) => ("sessions" in d ? d.sessions : undefined)),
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

/** Replies by the name the shell records them under: the command, with the gateway method it carries. */
const REPLY_READERS: Record<string, Reader> = {
  account_status: whole(decodeAccountStatus),
  account_refresh: whole(decodeAccountStatus),
  backend_config: whole(decodeBackendConfig),
  account_machines: whole(decodeAccountMachines),
  host_list: everyField(decodeHostList, asList, (d) => d),
  last_gateway_update_failure: (value) => (value === null ? [] : wholeRecord(decodeUpdateFailure)(value)),
  telemetry_status: wholeRecord(decodeTelemetryState),
  // No copy of the chat yet reads as none.
  history_read: (value) => (value === null ? [] : everyEntry(readCopy, field("events"), (d) => d?.events)(value)),
  editor_list: everyField(readEditorList, asList, (d) => d),
  terminal_open: wholeRecord(decodeTerminalOpened),
  ...Object.fromEntries(Object.entries(GATEWAY_READERS).map(([method, reader]) => [`gw_request ${method}`, reader])),
  ports_list: everyEntry(decodeNativeForwards, (v) => (Array.isArray(v) ? v : undefined), (d) => d),
  slack_status: whole(decodeSlackStatus),
  // Acknowledgements: the caller waits for them and reads no value, so none may come.
  gw_events_register: acknowledgement,
  ports_set_machines: acknowledgement,
  editor_set_machines: acknowledgement,
  terminal_resize: acknowledgement,
  terminal_write: acknowledgement,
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
  // Replies of shell commands that the browser checks' double answers; their readers go to
  // REPLY_READERS with the shell command decoders, and a reader there is asked first.
  editor_ssh_status: "decoded by the shell command decoders",
  gw_connect_p2p: "decoded by the shell command decoders",
  history_status: "decoded by the shell command decoders",
  linear_connect: "decoded by the shell command decoders",
  linear_issues: "decoded by the shell command decoders",
  linear_status: "decoded by the shell command decoders",
  local_gateway_install_command: "decoded by the shell command decoders",
  "plugin:app|version": "decoded by the shell command decoders",
  "plugin:notification|is_permission_granted": "decoded by the shell command decoders",
  "plugin:notification|notify": "decoded by the shell command decoders",
  "plugin:opener|open_url": "decoded by the shell command decoders",
  ports_holders: "decoded by the shell command decoders",
  ports_open: "decoded by the shell command decoders",
  preview_close: "decoded by the shell command decoders",
  preview_open: "decoded by the shell command decoders",
  preview_set_bounds: "decoded by the shell command decoders",
  slack_connect: "decoded by the shell command decoders",
  slack_share: "decoded by the shell command decoders",
  slack_thread: "decoded by the shell command decoders",
  terminal_close: "decoded by the shell command decoders",
  update_local_gateway: "decoded by the shell command decoders",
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

