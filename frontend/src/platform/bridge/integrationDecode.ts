// What the native side answers about the integrations it holds the keys of (Linear, Slack and
// pushes to phones), decoded where it comes in. A list keeps the entries that read and drops the
// others on their own; an answer that does not read as a whole is refused with a sentence saying
// where to act. The native side shapes these records itself from the services' replies, so they
// are read as it writes them.

import { decodeWith, listOf } from "../../shared/decode";
import { isObject, type Fields } from "../../shared/fields";
import { z } from "../../shared/schema";
import type { LinearIssueDetail, LinearIssueSummary, LinearStatus, PushDeviceInfo, PushGrant, PushTap, SlackStatus, SlackThread } from "./types";

// The native side asks for at most 250 issues and 50 comments.
const MAX_ISSUES = 250;
const MAX_COMMENTS = 200;
const MAX_LABELS = 100;
const MAX_TEXT = 4096;
const MAX_BODY = 1024 * 1024;

const text = z.string().max(MAX_TEXT);
const time = z.number().int();

// Linear.

const linearStatus = z.object({ connected: z.boolean(), user_name: text.nullable(), org_name: text.nullable() });

export function decodeLinearStatus(value: unknown): LinearStatus {
  return decodeWith(linearStatus, value, "The app sent an unreadable Linear connection; reconnect Linear in Settings → Integrations.");
}

const summaryFields = {
  provider: z.literal("linear"),
  key: z.string().min(1).max(64),
  // Linear's keys carry their number: the native side sends none here, and none is read.
  number: z.null().catch(null),
  title: text,
  url: text,
  state: z.enum(["triage", "backlog", "unstarted", "started", "completed", "canceled"]),
  state_label: text,
  labels: z.array(text).max(MAX_LABELS),
  updated_at_ms: time,
  assigned_to_me: z.boolean(),
};
const issues = listOf(z.object(summaryFields), MAX_ISSUES);

export function decodeLinearIssues(value: unknown): LinearIssueSummary[] {
  return decodeWith(issues, value, "The app sent an unreadable list of Linear issues; search again.");
}

const comment = z.object({ author: text, body: z.string().max(MAX_BODY), created_at_ms: time });
const issue = z.object({
  ...summaryFields,
  body: z.string().max(MAX_BODY),
  comments: listOf(comment, MAX_COMMENTS),
  branch_name: text.nullable(),
});

export function decodeLinearIssue(value: unknown): LinearIssueDetail {
  return decodeWith(issue, value, "The app sent an unreadable Linear issue; pick the issue again.");
}

// Slack.

const token = z.object({ name: text, team_name: text, team_domain: text });
const slackStatus = z.object({ user: token.nullable(), bot: token.nullable() });

export function decodeSlackStatusReply(value: unknown): SlackStatus {
  return decodeWith(slackStatus, value, "The app sent an unreadable Slack connection; reconnect Slack in Settings → Integrations.");
}

const thread = z.object({
  url: text,
  channel: text,
  title: text,
  text: z.string().max(MAX_BODY),
  message_count: z.number().int().nonnegative(),
  fetched_at_ms: time,
});

export function decodeSlackThreadReply(value: unknown): SlackThread {
  return decodeWith(thread, value, "The app sent an unreadable Slack thread; paste the link again.");
}

/** The machine's gateway's answer as it came through the native side; its caller reads the members. */
export function decodeGatewayAnswer(value: unknown): Fields {
  if (!isObject(value)) throw new Error("The app sent an unreadable answer from the machine's gateway; try again.");
  return value;
}

// Pushes to phones.

const grant = z.object({ grant: z.string().min(1).max(MAX_BODY), expires_at: time });

export function decodePushGrant(value: unknown): PushGrant {
  return decodeWith(grant, value, "The app sent an unreadable push grant; turn phone notifications off and on again.");
}

const device = z.object({
  platform: text,
  device_token: z.string().min(1).max(MAX_TEXT),
  sandbox: z.boolean(),
  device_pubkey: text,
  device_id: z.string().min(1).max(MAX_TEXT),
  label: text,
});

export function decodePushDevice(value: unknown): PushDeviceInfo {
  return decodeWith(device, value, "The app sent an unreadable device registration; turn phone notifications off and on again.");
}

const tap = z.object({ host_id: z.string().min(1).max(MAX_TEXT), session_id: z.string().min(1).max(MAX_TEXT), kind: text });

/** The notification the app was opened from; none (null) reads as none. */
export function decodePushTap(value: unknown): PushTap | null {
  if (value === null) return null;
  return decodeWith(tap, value, "The app sent an unreadable notification tap; open the chat from the list.");
}
