// The page's side of the local history: the native copies of every chat's events. Reading a copy
// never fails (a missing, unreadable or unavailable copy reads as null); the other wrappers pass
// their failures on to the caller.

import { historyClear, historyForget, historyRead, historySetEnabled, historyStatus } from "../../platform/bridge/commands";
import type { HistoryCopy, HistoryStatus } from "../../platform/bridge/types";
import type { EventRecord } from "./types";

/** A local copy of one chat, as the page reads it. */
export type LocalHistoryCopy = {
  meta: unknown;
  events: EventRecord[];
  last_seq: number | null;
  synced_at_ms: number | null;
  unlisted_ms: number | null;
};

/** The chat's local copy, or null when there is none or it cannot be read. */
export async function readLocalHistory(hostId: string, sessionId: string): Promise<LocalHistoryCopy | null> {
  try {
    // The bridge has read the copy already, each event with its number and payload.
    return await historyRead(hostId, sessionId);
  } catch {
    return null;
  }
}

export async function forgetLocalHistory(hostId: string, sessionId: string): Promise<void> {
  await historyForget(hostId, sessionId);
}

export function localHistoryStatus(): Promise<HistoryStatus> {
  return historyStatus();
}

export async function setLocalHistoryEnabled(enabled: boolean): Promise<void> {
  await historySetEnabled(enabled);
}

export async function clearLocalHistory(): Promise<void> {
  await historyClear();
}

export type { HistoryCopy };
