// The page's own decoders read what the native side really handed to a page in a scripted session
// of the real window (tests/window/recording_test.cpp writes the record; ctest runs this file after
// it with KEST_PAGE_RECORDING naming the file). Every command reply, channel message and shell event
// goes to the decoder the page reads it with; one that is dropped, read only in part or read by
// nothing fails here, unless TAKEN_AS_IS names it with the reason the page needs no decoder for it;
// a gateway reply with no decoder yet that the table does not name is listed, not failed, as which
// of them a session reaches depends on its timing.

// @vitest-environment node

import { describe, expect, it } from "vitest";

import { decodeAccountMachines, decodeAccountStatus, decodeBackendConfig } from "../platform/bridge/accountDecode";
import { decodeGatewayEvent, type GatewayEventItem } from "../platform/gateway/events";
import { decodeAgentList } from "../platform/gateway/queries";
import { decodeListAnswer } from "../model/chatlist/list";
import { decodeSlackStatus } from "../model/slack/status";
import { decodeNativeForwards, decodePortList } from "../features/ports/model";
import { decodeSubscriptionNotification } from "../model/transcript/subscription";
import { isObject } from "../shared/fields";

// The test runs in Node; its built-ins come in by name, outside the page's own types.
const builtin = <T>(name: string): Promise<T> => import(/* @vite-ignore */ name);
const { env } = await builtin<{ env: Record<string, string | undefined> }>("node:process");
const { readFileSync } = await builtin<{ readFileSync: (path: string, encoding: "utf8") => string }>("node:fs");

const RECORD = env.KEST_PAGE_RECORDING;

type Recorded = { kind: "reply" | "channel" | "bytes" | "event"; name: string; status?: number; text?: string; bytes?: number };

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

const field = (name: string) => (value: unknown) => (isObject(value) && Array.isArray(value[name]) ? (value[name] as unknown[]) : undefined);

/** Replies by the name the shell records them under: the command, with the gateway method it carries. */
const REPLY_READERS: Record<string, Reader> = {
  account_status: whole(decodeAccountStatus),
  account_refresh: whole(decodeAccountStatus),
  backend_config: whole(decodeBackendConfig),
  account_machines: whole(decodeAccountMachines),
  "gw_request session.list": everyEntry((v) => decodeListAnswer(v, false), field("sessions"), (d) => ("sessions" in d ? d.sessions : undefined)),
  "gw_request agents.list": everyEntry(decodeAgentList, field("agents"), (d) => d.agents),
  "gw_request port.list": everyEntry(decodePortList, field("ports"), (d) => d.ports),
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
const NOT_YET_DECODED = "typed where it is called, with no decoder at the door yet";
const TAKEN_AS_IS: Record<string, string> = {
  host_connect: "the caller waits for the connection and reads nothing of the answer",
  host_list: NOT_YET_DECODED,
  last_gateway_update_failure: NOT_YET_DECODED,
  telemetry_status: NOT_YET_DECODED,
  history_read: NOT_YET_DECODED,
  editor_list: NOT_YET_DECODED,
  terminal_open: NOT_YET_DECODED,
  "gw_request vozozor.status": NOT_YET_DECODED,
  "gw_request workspace.list": NOT_YET_DECODED,
  "gw_request system.status": NOT_YET_DECODED,
  "gw_request system.set_telemetry": NOT_YET_DECODED,
  "gw_request session.create": NOT_YET_DECODED,
  "gw_request session.get": NOT_YET_DECODED,
  "gw_request session.attach": NOT_YET_DECODED,
  "gw_request session.prompt": NOT_YET_DECODED,
  "gw_request vozozor.models": NOT_YET_DECODED,
  "gw_request vozozor.accounts_list": NOT_YET_DECODED,
  "gw_request vozozor.usage": NOT_YET_DECODED,
  "gw_request push.presence": NOT_YET_DECODED,
  "gw_request capabilities.get": NOT_YET_DECODED,
  "gw_request worktree.unattached": NOT_YET_DECODED,
  "gw_request worktree.hidden": NOT_YET_DECODED,
  "gw_request approval.pending": NOT_YET_DECODED,
  "gw_request approval.respond": NOT_YET_DECODED,
};

type Finding = { what: string; problems: string[]; undecoded?: boolean };

function readRecorded(line: Recorded): Finding {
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
    // Which of the page's many gateway reads a session reaches depends on its timing (a list
    // refreshed, a last-seen mark sent): one without a decoder yet is named, not failed, so that the
    // check stays the same from run to run.
    if (line.name.startsWith("gw_request ")) return { what, problems: [], undecoded: true };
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

describe.skipIf(RECORD === undefined || RECORD === "")("the page reads what the native side sent", () => {
  const lines = (RECORD ? readFileSync(RECORD, "utf8") : "")
    .split("\n")
    .filter((l) => l !== "")
    .map((l) => JSON.parse(l) as Recorded);

  it("has a session's worth of messages", () => {
    const kinds = new Set(lines.map((l) => l.kind));
    expect([...kinds].sort()).toEqual(expect.arrayContaining(["bytes", "channel", "reply"]));
    const methods = lines
      .filter((l) => l.name === "gw_events_register" && l.kind === "channel")
      .flatMap((l) => (JSON.parse(l.text ?? "[]") as Array<{ method?: string }>).map((i) => i.method));
    expect(methods).toContain("gateway.compat");
  });

  it("drops nothing and finds nothing unreadable", () => {
    const findings = lines.map(readRecorded);
    const undecoded = [...new Set(findings.filter((f) => f.undecoded).map((f) => f.what))];
    if (undecoded.length > 0) console.info(`gateway replies with no decoder at the door yet: ${undecoded.join(", ")}`);
    const failures = findings.filter((f) => f.problems.length > 0);
    const summary = [...new Set(failures.flatMap((f) => f.problems.map((p) => `${f.what}: ${p}`)))];
    expect(summary).toEqual([]);
  });
});
