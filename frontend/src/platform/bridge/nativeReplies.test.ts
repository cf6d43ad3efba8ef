// The decoders of the native commands' answers, on what the native side writes (the records of its
// `to_json` functions) and on what it never writes: lists keep their good entries, whole answers
// that do not read are refused with a sentence saying where to act, and hostile values never come
// out as anything but what the native side could have sent.
import { describe, expect, it } from "vitest";
import { hostile } from "../../test/hostile";
import * as integrations from "./integrationDecode";
import * as native from "./replyDecode";

const refusal = (decode: (value: unknown) => unknown, value: unknown): string | null => {
  try {
    decode(value);
    return null;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
};

const SENTENCE = /^The app sent [^;]+; .+\.$/;

// What the native side writes for each.
const FORWARD = { id: "f1", host_id: "p2p:ab", remote: 3000, local: 3000, connections: 2, bytes_up: 10, bytes_down: 20, last_error: null };
const HOLDER = { port: 3000, pid: 4242, process: "node", command: "node server.js" };
const EDITOR = { id: "zed", name: "Zed", installed: true };
const SUMMARY = {
  provider: "linear",
  key: "ENG-12",
  number: null,
  title: "Login fails",
  url: "https://linear.app/x/issue/ENG-12",
  state: "started",
  state_label: "In Progress",
  labels: ["bug"],
  updated_at_ms: 1_700_000_000_000,
  assigned_to_me: true,
};
const ISSUE = { ...SUMMARY, body: "It fails.", comments: [{ author: "Ann", body: "Same here", created_at_ms: 1_700_000_000_001 }], branch_name: null };
const TOKEN = { name: "ann", team_name: "Acme", team_domain: "acme" };
const EVENT = { seq: 4, at_ms: 9, payload: { type: "agent_message" } };
const COPY = { meta: { title: "T" }, events: [EVENT], last_seq: 4, synced_at_ms: 100, unlisted_ms: null };
const INSTALL = { host_id: "p2p:ab", addr: "ab", probe: { reachable: true, uname_sm: "Linux x86_64", gw_version: null, gw_live: false }, installed_binary: true };
const OFFER = { version: "2.1.0", currentVersion: "2.0.0", date: null, body: "Fixes", rid: 3 };

type Decoder = (value: unknown) => unknown;
type ListCase = { name: string; decode: Decoder; good: unknown; bad: unknown[]; max: number };

const lists: ListCase[] = [
  { name: "port forwards", decode: native.decodePortForwards, good: FORWARD, max: 1000, bad: [{ ...FORWARD, id: "" }, { ...FORWARD, local: 0 }, { ...FORWARD, remote: 70000 }, { ...FORWARD, connections: -1 }, { ...FORWARD, last_error: 5 }] },
  { name: "port holders", decode: native.decodePortHolders, good: HOLDER, max: 1000, bad: [{ ...HOLDER, pid: 0 }, { ...HOLDER, pid: 1.5 }, { ...HOLDER, process: null }, { ...HOLDER, port: "3000" }] },
  { name: "editors", decode: native.decodeEditorList, good: EDITOR, max: 64, bad: [{ ...EDITOR, id: "vim" }, { ...EDITOR, installed: "yes" }, { id: "zed" }] },
  { name: "Linear issues", decode: integrations.decodeLinearIssues, good: SUMMARY, max: 250, bad: [{ ...SUMMARY, state: "done" }, { ...SUMMARY, provider: "github" }, { ...SUMMARY, key: "" }, { ...SUMMARY, labels: [1] }] },
];

describe("lists the native side sends", () => {
  it.each(lists)("$name: the entries that read stay, each odd one is dropped alone", ({ decode, good, bad }) => {
    expect(decode([good, ...bad, null, 7, "x", [], good])).toEqual([good, good]);
  });

  it.each(lists)("$name: anything but a list, or a longer one, is refused with a sentence", ({ decode, good, max }) => {
    for (const value of [null, {}, "x", 1, { rows: [good] }, Array.from({ length: max + 1 }, () => good)]) expect(refusal(decode, value)).toMatch(SENTENCE);
    expect(decode(Array.from({ length: max }, () => good))).toHaveLength(max);
  });
});

type SingleCase = { name: string; decode: Decoder; good: unknown[]; bad: unknown[] };

const singles: SingleCase[] = [
  { name: "an opened forward", decode: native.decodePortOpened, good: [{ id: "f1", local: 3001 }], bad: [{ id: "", local: 3001 }, { id: "f1", local: 0 }, { id: "f1" }, [], "f1"] },
  { name: "an install", decode: native.decodeInstallResult, good: [INSTALL], bad: [{ ...INSTALL, addr: "" }, { ...INSTALL, probe: undefined }, { ...INSTALL, probe: { ...INSTALL.probe, gw_live: 1 } }, { ...INSTALL, installed_binary: null }, { ...INSTALL, addr: "a".repeat(257) }] },
  { name: "a sent gateway", decode: native.decodePushGwResult, good: [{ state: "started" }, { state: "current", version: "1.2" }], bad: [{}, { state: "" }, { state: 1 }, "started", null] },
  { name: "the history's state", decode: native.decodeHistoryStatus, good: [{ enabled: true, chats: 3, bytes: 4096 }], bad: [{ enabled: 1, chats: 3, bytes: 0 }, { enabled: true, chats: -1, bytes: 0 }, { enabled: true }] },
  { name: "the editors' SSH settings", decode: native.decodeEditorSshStatus, good: [{ supported: true, include_present: false }], bad: [{ supported: true }, { supported: "yes", include_present: true }, null] },
  { name: "a capture", decode: native.decodeCapture, good: [{ media_type: "image/png", base64: "QUJD", width: 3, height: 2 }], bad: [{ media_type: "image/jpeg", base64: "QUJD", width: 3, height: 2 }, { media_type: "image/png", base64: "", width: 3, height: 2 }, { media_type: "image/png", base64: "QUJD", width: -3, height: 2 }] },
  { name: "the app's version", decode: native.decodeAppVersion, good: ["2.0.0"], bad: ["", 2, null, "1".repeat(129)] },
  { name: "the install command", decode: native.decodeInstallCommand, good: ["'/opt/kestrane/gw' service install"], bad: ["", null, ["gw"]] },
  { name: "a local gateway update's output", decode: native.decodeUpdateOutput, good: ["", "updated to 1.2\n"], bad: [null, { output: "x" }] },
  { name: "the Linear connection", decode: integrations.decodeLinearStatus, good: [{ connected: true, user_name: "Ann", org_name: "Acme" }, { connected: false, user_name: null, org_name: null }], bad: [null, { connected: "yes", user_name: null, org_name: null }, { connected: true }] },
  { name: "a Linear issue", decode: integrations.decodeLinearIssue, good: [ISSUE, { ...ISSUE, branch_name: "ann/eng-12", comments: [] }], bad: [SUMMARY, { ...ISSUE, body: null }, { ...ISSUE, comments: "none" }, { ...ISSUE, state: "Done" }] },
  { name: "the Slack connection", decode: integrations.decodeSlackStatusReply, good: [{ user: null, bot: null }, { user: TOKEN, bot: { ...TOKEN, name: "bot" } }], bad: [null, {}, { user: { name: "ann" }, bot: null }, { user: "ann", bot: null }] },
  { name: "a Slack thread", decode: integrations.decodeSlackThreadReply, good: [{ url: "https://acme.slack.com/archives/C1/p1", channel: "#dev", title: "T", text: "hi", message_count: 2, fetched_at_ms: 5 }], bad: [{ channel: "#dev", title: "T", text: "hi", message_count: 2, fetched_at_ms: 5 }, { url: "u", channel: "#dev", title: "T", text: "hi", message_count: -2, fetched_at_ms: 5 }] },
  { name: "a push grant", decode: integrations.decodePushGrant, good: [{ grant: "g.1", expires_at: 1_700_000_000 }], bad: [{ grant: "", expires_at: 1 }, { grant: "g" }, "g"] },
  { name: "a device registration", decode: integrations.decodePushDevice, good: [{ platform: "linux", device_token: "t", sandbox: false, device_pubkey: "k", device_id: "d", label: "Desk" }], bad: [{ platform: "linux", device_token: "", sandbox: false, device_pubkey: "k", device_id: "d", label: "Desk" }, { platform: "linux" }] },
  { name: "window insets", decode: native.decodeInsets, good: [{ top: 0, right: 0, bottom: 24, left: 0 }, { top: 0, right: 0, bottom: 0, left: 0, ime: 300 }], bad: [{ top: -1, right: 0, bottom: 0, left: 0 }, { top: 0 }, null] },
];

const none: SingleCase[] = [
  { name: "a chat's local copy", decode: native.decodeHistoryCopy, good: [COPY, { ...COPY, events: [], unlisted_ms: 7 }], bad: [{}, { ...COPY, events: "x" }, { ...COPY, last_seq: -1 }, { ...COPY, synced_at_ms: undefined }, "null"] },
  { name: "the updater's offer", decode: native.decodeUpdateOffer, good: [OFFER, { ...OFFER, date: "2026-01-01", body: null }], bad: [{ ...OFFER, rid: undefined }, { ...OFFER, version: "" }, { ...OFFER, rid: "3" }, false] },
  { name: "the notification the app opened from", decode: integrations.decodePushTap, good: [{ host_id: "local", session_id: "s1", kind: "approval" }], bad: [{ host_id: "", session_id: "s1", kind: "x" }, { host_id: "local" }, 1] },
];

describe("single answers the native side sends", () => {
  it.each([...singles, ...none])("$name reads as it came and anything else is refused with a sentence", ({ decode, good, bad }) => {
    for (const value of good) expect(decode(value)).toEqual(value);
    for (const value of bad) expect(refusal(decode, value)).toMatch(SENTENCE);
  });

  it.each(none)("$name: none (null) reads as none", ({ decode }) => {
    expect(decode(null)).toBeNull();
  });

  it("a local copy keeps the events that read and drops the others alone", () => {
    const odd = [{ seq: 5 }, { seq: "6", payload: {} }, { seq: -1, payload: {} }, null, []];
    expect(native.decodeHistoryCopy({ ...COPY, events: [EVENT, ...odd, { ...EVENT, seq: 9 }] })?.events).toEqual([EVENT, { ...EVENT, seq: 9 }]);
  });

  it("a permission is a flag or the service's word for one", () => {
    const cases: Array<[unknown, boolean | null]> = [[true, true], [false, false], ["granted", true], ["denied", false], ["default", false], ["yes", null], [1, null], [null, null]];
    for (const [value, granted] of cases) {
      if (granted === null) expect(refusal(native.decodePermission, value)).toMatch(SENTENCE);
      else expect(native.decodePermission(value)).toBe(granted);
    }
  });
});

describe("hostile answers", () => {
  // Each decoder, on hostile values and on good answers with hostile fields mixed in, either
  // refuses with a sentence or gives what the native side could have sent: a value that reads
  // again as itself. Lists are fed hostile entries beside good ones.
  const samples: Array<{ name: string; decode: Decoder; good: unknown; list: boolean }> = [
    ...lists.map((c) => ({ name: c.name, decode: c.decode, good: c.good, list: true })),
    ...[...singles, ...none].map((c) => ({ name: c.name, decode: c.decode, good: c.good[0], list: false })),
  ];

  it.each(samples)("$name", ({ decode, good, list }) => {
    const gen = hostile(9431);
    const mixed = () => (typeof good === "object" && good !== null && gen.int(2) === 0 ? { ...good, ...gen.object(2) } : gen.value(3));
    for (let i = 0; i < 300; i += 1) {
      const value = list ? Array.from({ length: gen.int(6) }, mixed) : mixed();
      let decoded: unknown;
      try {
        decoded = decode(value);
      } catch (error) {
        expect(error instanceof Error ? error.message : "").toMatch(SENTENCE);
        continue;
      }
      expect(decode(decoded)).toEqual(decoded);
      if (list) expect((decoded as unknown[]).length).toBeLessThanOrEqual((value as unknown[]).length);
    }
  });
});
