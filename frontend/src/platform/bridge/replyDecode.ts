// What the native side answers to the machine list, the crash-report and analytics settings, the
// last failed update of this computer's gateway and the opening of a terminal, decoded where it
// comes in. A machine that does not read is left out and the others stay; an answer that does not
// read as a whole is refused with a sentence, which its caller meets like a refusal.

import { decodeWith, listOf } from "../../shared/decode";
import { z } from "../../shared/schema";
import type { HostRecord, TelemetryState, TerminalOpened, UpdateFailureReport } from "./types";

const MAX_HOSTS = 1000;
const MAX_LOG_LINES = 1000;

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
