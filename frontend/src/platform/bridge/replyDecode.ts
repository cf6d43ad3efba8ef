// What the native side answers to the page's commands about this computer, decoded where it comes
// in: the machine list, the privacy settings, installs and updates of gateways, port forwards, the
// local history, terminals, editors, the preview and the shell's own plugins. In a list an entry
// that does not read is left out and the others stay; an answer that does not read as a whole is
// refused with a sentence saying where to act, which its caller meets like a refusal.

import { decodeWith, listOf } from "../../shared/decode";
import { isObject } from "../../shared/fields";
import { z } from "../../shared/schema";
import type {
  Capture,
  EditorInfo,
  EditorSshStatus,
  HistoryCopy,
  HistoryStatus,
  HostRecord,
  Insets,
  InstallResult,
  PortForward,
  PortHolder,
  PortOpened,
  PushGwResult,
  TelemetryState,
  TerminalOpened,
  UpdateFailureReport,
  UpdateOffer,
} from "./types";

const MAX_HOSTS = 1000;
const MAX_LOG_LINES = 1000;
const MAX_FORWARDS = 1000;
const MAX_HOLDERS = 1000;
const MAX_EDITORS = 64;
// A copy holds at most 256 MiB of events; a million of them is far beyond any chat's.
const MAX_HISTORY_EVENTS = 1_000_000;
// A capture is at most 1600 pixels a side: its PNG in base64 stays well under this.
const MAX_CAPTURE_CHARS = 32 * 1024 * 1024;
const MAX_OUTPUT_CHARS = 1024 * 1024;
const MAX_SHORT_TEXT = 4096;

const text = z.string().max(MAX_SHORT_TEXT);
const port = z.number().int().min(1).max(65535);
const count = z.number().int().nonnegative();
const restart = (what: string) => `The app sent ${what}; restart Kestrane.`;

const hostRecord = z.object({ id: z.string().min(1), alias: z.string(), label: z.string(), kind: z.enum(["local", "p2p"]) });
const hostList = listOf(hostRecord, MAX_HOSTS);

/** The machines the app knows, each read alone. */
export function decodeHostList(value: unknown): HostRecord[] {
  return decodeWith(hostList, value, "The app sent an unreadable list of machines; restart Kestrane.");
}

const telemetryState = z.object({
  crash_reports: z.boolean(),
  usage: z.boolean(),
  crash_reports_available: z.boolean(),
  usage_config: z.object({ key: z.string(), host: z.string() }).nullable(),
  install_id: z.string(),
});

export function decodeTelemetryState(value: unknown): TelemetryState {
  return decodeWith(telemetryState, value, "The app sent unreadable privacy settings; restart Kestrane.");
}

const updateFailure = z.object({
  trigger: z.enum(["provision", "upgrade"]),
  command: z.string(),
  exit_code: z.number().int().nullable(),
  log_path: z.string(),
  log_tail: z.array(z.string()).max(MAX_LOG_LINES),
  at_ms: z.number(),
});

/** The last failed update of this computer's gateway; nothing (or no answer) reads as no report. */
export function decodeUpdateFailure(value: unknown): UpdateFailureReport | null {
  if (value === null || value === undefined) return null;
  return decodeWith(updateFailure, value, "The app sent an unreadable report of a failed gateway update.");
}

const terminalOpened = z.object({ id: z.number().int().nonnegative(), shell: z.string() });

export function decodeTerminalOpened(value: unknown): TerminalOpened {
  return decodeWith(terminalOpened, value, "The app sent an unreadable answer to opening a terminal; close it and open it again.");
}

// Gateway installs and updates.

const installed = z.object({
  host_id: z.string().min(1).max(MAX_SHORT_TEXT),
  addr: z.string().min(1).max(256),
  probe: z.object({ reachable: z.boolean(), uname_sm: text.nullable(), gw_version: text.nullable(), gw_live: z.boolean() }),
  installed_binary: z.boolean(),
});

export function decodeInstallResult(value: unknown): InstallResult {
  return decodeWith(installed, value, "The app sent an unreadable answer to the install; check the machine in Settings → Machines and install again.");
}

// "started", or the gateway's own answer to the install as it came, which says its state.
const pushed = z.looseObject({ state: z.string().min(1).max(64) });

export function decodePushGwResult(value: unknown): PushGwResult {
  return decodeWith(pushed, value, "The app sent an unreadable answer to the gateway update; try the update again.");
}

/** The output of updating this computer's gateway. */
export function decodeUpdateOutput(value: unknown): string {
  return decodeWith(z.string().max(MAX_OUTPUT_CHARS), value, "The app sent an unreadable answer to the gateway update; try the update again.");
}

export function decodeInstallCommand(value: unknown): string {
  return decodeWith(z.string().min(1).max(MAX_SHORT_TEXT), value, restart("an unreadable install command"));
}

// Port forwards.

const opened = z.object({ id: z.string().min(1).max(MAX_SHORT_TEXT), local: port });

export function decodePortOpened(value: unknown): PortOpened {
  return decodeWith(opened, value, "The app sent an unreadable answer to opening a forward; forward the port again.");
}

const forward = z.object({
  id: z.string().min(1).max(MAX_SHORT_TEXT),
  host_id: text,
  remote: port,
  local: port,
  connections: count,
  bytes_up: count,
  bytes_down: count,
  last_error: text.nullable(),
});
const forwards = listOf(forward, MAX_FORWARDS);

export function decodePortForwards(value: unknown): PortForward[] {
  return decodeWith(forwards, value, restart("an unreadable list of port forwards"));
}

const holder = z.object({ port, pid: z.number().int().positive(), process: text, command: z.string().max(MAX_OUTPUT_CHARS) });
const holders = listOf(holder, MAX_HOLDERS);

/** The other programs that listen on the forwards' local ports. */
export function decodePortHolders(value: unknown): PortHolder[] {
  return decodeWith(holders, value, "The app sent an unreadable list of the programs on this computer's ports; open Ports again.");
}

// The local history.

const historyStatus = z.object({ enabled: z.boolean(), chats: count, bytes: count });

export function decodeHistoryStatus(value: unknown): HistoryStatus {
  return decodeWith(historyStatus, value, restart("an unreadable state of the local history"));
}

// Events as the gateway sent them: only their numbers, times and payloads are read here. A copy may hold
// a hundred thousand of them, so each is checked by hand rather than by an object schema (a fifth
// of the time) and kept as it came.
type StoredEvent = HistoryCopy["events"][number];
const storedEvent = z.custom<StoredEvent>(
  (event) =>
    isObject(event) &&
    typeof event.seq === "number" &&
    Number.isSafeInteger(event.seq) &&
    event.seq >= 0 &&
    "payload" in event &&
    (event.at_ms === undefined || typeof event.at_ms === "number"),
);
const historyCopy = z.object({
  meta: z.unknown(),
  events: listOf(storedEvent, MAX_HISTORY_EVENTS),
  last_seq: count,
  synced_at_ms: count,
  unlisted_ms: count.nullable(),
});

/** A chat's local copy; no copy (null) reads as none. */
export function decodeHistoryCopy(value: unknown): HistoryCopy | null {
  if (value === null) return null;
  return decodeWith(historyCopy, value, "The app sent an unreadable local copy of the chat; clear the local history in Settings.");
}

// Editors and the preview.

const editor = z.object({ id: z.enum(["vscode", "cursor", "windsurf", "zed"]), name: text, installed: z.boolean() });
const editors = listOf(editor, MAX_EDITORS);

export function decodeEditorList(value: unknown): EditorInfo[] {
  return decodeWith(editors, value, restart("an unreadable list of editors"));
}

const sshStatus = z.object({ supported: z.boolean(), include_present: z.boolean() });

export function decodeEditorSshStatus(value: unknown): EditorSshStatus {
  return decodeWith(sshStatus, value, restart("an unreadable state of the editors' SSH settings"));
}

const capture = z.object({
  media_type: z.literal("image/png"),
  base64: z.string().min(1).max(MAX_CAPTURE_CHARS),
  width: count,
  height: count,
});

export function decodeCapture(value: unknown): Capture {
  return decodeWith(capture, value, "The app sent an unreadable capture of the preview; capture it again.");
}

// The shell's plugins.

export function decodeAppVersion(value: unknown): string {
  return decodeWith(z.string().min(1).max(128), value, restart("an unreadable version of itself"));
}

// A permission comes as a flag, or as the word a notification service uses for it.
const permission = z.union([z.boolean(), z.enum(["granted", "denied", "default", "prompt"])]).transform((v) => v === true || v === "granted");

/** Whether notifications are allowed. */
export function decodePermission(value: unknown): boolean {
  return decodeWith(permission, value, restart("an unreadable notification permission"));
}

const offer = z.object({
  rid: z.number().int().nonnegative(),
  version: z.string().min(1).max(128),
  currentVersion: z.string().max(128),
  date: text.nullable(),
  body: z.string().max(MAX_OUTPUT_CHARS).nullable(),
});

/** The updater's offer; no update (null) reads as none. */
export function decodeUpdateOffer(value: unknown): UpdateOffer | null {
  if (value === null) return null;
  return decodeWith(offer, value, "The app sent an unreadable update offer; check for updates again later.");
}

const inset = z.number().nonnegative().max(100_000);
const insets = z.object({ top: inset, right: inset, bottom: inset, left: inset, ime: inset.optional() });

export function decodeInsets(value: unknown): Insets {
  return decodeWith(insets, value, restart("unreadable window insets"));
}
