// The phones registered for pushes on each machine, as Options lists them, with mute, remove and
// a test push. Answers are checked at the door; an entry that does not fit is left out.

import { queryOptions, type QueryClient } from "@tanstack/react-query";
import { gwRequest } from "../../platform/gateway/request";
import { isObject } from "../../shared/fields";

export type PushListedDevice = { device_id: string; label: string; platform: string; via_account: boolean; muted: boolean };

export type PushTestOutcome = { device_id: string; ok: boolean; gone: boolean; error: string | null };

const MAX_ITEMS = 500;

/** The `devices` of a `push.list` (or `push.set_device_muted`) answer. */
export function decodePushDevices(value: unknown): PushListedDevice[] {
  const list = isObject(value) ? value.devices : undefined;
  if (!Array.isArray(list)) return [];
  const out: PushListedDevice[] = [];
  for (const item of list.slice(0, MAX_ITEMS)) {
    if (!isObject(item) || typeof item.device_id !== "string" || item.device_id === "") continue;
    out.push({
      device_id: item.device_id,
      label: typeof item.label === "string" ? item.label : "",
      platform: typeof item.platform === "string" ? item.platform : "",
      via_account: item.via_account === true,
      muted: item.muted === true,
    });
  }
  return out;
}

export function decodePushOutcomes(value: unknown): PushTestOutcome[] {
  const list = isObject(value) ? value.outcomes : undefined;
  if (!Array.isArray(list)) return [];
  return list.slice(0, MAX_ITEMS).flatMap((item): PushTestOutcome[] => {
    if (!isObject(item) || typeof item.device_id !== "string") return [];
    const error = typeof item.error === "string" && item.error !== "" ? item.error : null;
    return [{ device_id: item.device_id, ok: item.ok === true, gone: item.gone === true, error }];
  });
}

export const pushListQuery = (host: string) =>
  queryOptions({
    queryKey: ["push.list", host],
    queryFn: async () => decodePushDevices(await gwRequest(host, "push.list", {})),
    staleTime: 30_000,
    retry: false,
  });

export function refreshPushLists(client: QueryClient): void {
  void client.invalidateQueries({ queryKey: ["push.list"] });
}

export async function setDeviceMuted(host: string, deviceId: string, muted: boolean): Promise<PushListedDevice[]> {
  return decodePushDevices(await gwRequest(host, "push.set_device_muted", { device_id: deviceId, muted }));
}

export async function unregisterDevice(host: string, deviceId: string): Promise<void> {
  await gwRequest(host, "push.unregister", { device_id: deviceId });
}

export async function sendTestPush(host: string): Promise<PushTestOutcome[]> {
  return decodePushOutcomes(await gwRequest(host, "push.test", {}));
}

/** The status line after a test push. */
export function pushTestText(outcomes: readonly PushTestOutcome[]): string {
  if (outcomes.length === 0) return "No phones registered.";
  return outcomes
    .map((o) => `${o.device_id.slice(0, 8)}: ${o.ok ? "sent" : o.gone ? "gone, removed" : (o.error ?? "failed")}`)
    .join(" · ");
}

/** The hint under a listed phone. */
export function pushDeviceHint(device: PushListedDevice): string {
  return (device.platform === "ios" ? "iPhone or iPad" : "Android") + (device.via_account ? " · via account" : "") + (device.muted ? " · muted" : "");
}

