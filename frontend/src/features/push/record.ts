// This phone's push registration as remembered across launches: through the account, and with
// which machines directly, under what grant. A stored value that does not match reads as none.

import { readJson, readRaw, removeKey, writeJson } from "../../platform/storage/storage";
import { isObject } from "../../shared/fields";

export const PUSH_RECORD_KEY = "hgw.push.device.v1";
/** A grant closer than this to its end is renewed. */
export const RENEW_BEFORE_MS = 2_592_000_000;

export type PushRecord = {
  device_id: string;
  label: string;
  account?: boolean;
  expires_at: number | null;
  hosts: string[];
};

export function decodePushRecord(value: unknown): PushRecord | null {
  if (!isObject(value)) return null;
  const { device_id, label, account, expires_at, hosts } = value;
  if (typeof device_id !== "string" || device_id === "" || typeof label !== "string") return null;
  if (account !== undefined && typeof account !== "boolean") return null;
  if (expires_at !== null && !(typeof expires_at === "number" && Number.isFinite(expires_at))) return null;
  if (!Array.isArray(hosts) || !hosts.every((h): h is string => typeof h === "string")) return null;
  return { device_id, label, ...(account === undefined ? {} : { account }), expires_at, hosts: [...hosts] };
}

/** True when the grant has no end or ends within 30 days of `now`. */
export function grantNeedsRenewal(record: Pick<PushRecord, "expires_at">, now: number = Date.now()): boolean {
  return record.expires_at === null || record.expires_at - now < RENEW_BEFORE_MS;
}

const listeners = new Set<() => void>();

export function readPushRecord(): PushRecord | null {
  return decodePushRecord(readJson(PUSH_RECORD_KEY));
}

// The last record read and the stored text it came from: a reader that asks on every render gets
// the same object until the stored text changes.
let snapshot: { text: string | null; record: PushRecord | null } = { text: null, record: null };

/** The stored record, the same object for as long as the stored text stays the same. */
export function pushRecordSnapshot(): PushRecord | null {
  const text = readRaw(PUSH_RECORD_KEY);
  if (text !== snapshot.text) snapshot = { text, record: readPushRecord() };
  return snapshot.record;
}

export function writePushRecord(record: PushRecord | null): void {
  if (record === null) removeKey(PUSH_RECORD_KEY);
  else writeJson(PUSH_RECORD_KEY, record);
  for (const listener of [...listeners]) listener();
}

export function subscribePushRecord(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
