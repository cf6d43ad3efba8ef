// Registering this phone for pushes: with the signed-in account at the site, and directly with
// the machines the account does not cover, under a grant the site issues. On a device that cannot
// receive pushes every operation refuses up front and nothing is called.

import { pushAccountRegister, pushAccountUnregister, pushGrant, pushRegisterDevice } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import type { PushDeviceInfo } from "../../platform/bridge/types";
import { gwRequest } from "../../platform/gateway/request";
import { isObject } from "../../shared/fields";
import { pushPlatform, type PushPlatform } from "./platform";
import { grantNeedsRenewal, readPushRecord, writePushRecord, type PushRecord } from "./record";

export type PushDeps = {
  platform: PushPlatform;
  registerDevice: () => Promise<unknown>;
  accountRegister: (device: PushDeviceInfo) => Promise<unknown>;
  accountUnregister: (deviceId: string) => Promise<unknown>;
  grant: (platform: string, deviceToken: string, sandbox: boolean) => Promise<unknown>;
  request: (hostId: string, method: string, params: Record<string, unknown>) => Promise<unknown>;
  readRecord: () => PushRecord | null;
  writeRecord: (record: PushRecord | null) => void;
  now: () => number;
};

export const defaultPushDeps: PushDeps = {
  platform: pushPlatform,
  registerDevice: pushRegisterDevice,
  accountRegister: (d) =>
    pushAccountRegister({
      deviceId: d.device_id,
      platform: d.platform,
      deviceToken: d.device_token,
      sandbox: d.sandbox,
      devicePubkey: d.device_pubkey,
      label: d.label,
    }),
  accountUnregister: pushAccountUnregister,
  grant: pushGrant,
  request: (hostId, method, params) => gwRequest(hostId, method, params),
  readRecord: readPushRecord,
  writeRecord: writePushRecord,
  now: () => Date.now(),
};

function decodeDevice(value: unknown): PushDeviceInfo {
  if (
    !isObject(value) ||
    typeof value.platform !== "string" ||
    typeof value.device_token !== "string" ||
    typeof value.device_id !== "string" ||
    value.device_id === "" ||
    typeof value.device_pubkey !== "string"
  ) {
    throw new Error("The phone's push service gave no usable registration.");
  }
  return {
    platform: value.platform,
    device_token: value.device_token,
    sandbox: value.sandbox === true,
    device_pubkey: value.device_pubkey,
    device_id: value.device_id,
    label: typeof value.label === "string" ? value.label : "",
  };
}

function decodeGrant(value: unknown): { grant: string; expires_at: number | null } {
  if (!isObject(value) || typeof value.grant !== "string" || value.grant === "") throw new Error("The site gave no push grant.");
  const expires = value.expires_at;
  return { grant: value.grant, expires_at: typeof expires === "number" && Number.isFinite(expires) ? expires : null };
}

type HostsResult = { hosts: string[]; expires_at: number | null; failures: string[] };

/** One grant for all the machines, then `push.register` on each; a machine that refuses is noted. */
async function registerWithHosts(device: PushDeviceInfo, hostIds: readonly string[], deps: PushDeps): Promise<HostsResult> {
  if (hostIds.length === 0) return { hosts: [], expires_at: null, failures: [] };
  const grant = decodeGrant(await deps.grant(device.platform, device.device_token, device.sandbox));
  const outcomes = await Promise.allSettled(
    hostIds.map((host) =>
      deps.request(host, "push.register", {
        device_id: device.device_id,
        platform: device.platform,
        grant: grant.grant,
        device_pubkey: device.device_pubkey,
        label: device.label,
        host_id: host,
      }),
    ),
  );
  const hosts: string[] = [];
  const failures: string[] = [];
  outcomes.forEach((outcome, i) => {
    const host = hostIds[i] ?? "";
    if (outcome.status === "fulfilled") hosts.push(host);
    else failures.push(`${host}: ${errorText(outcome.reason)}`);
  });
  return { hosts, expires_at: hosts.length > 0 ? grant.expires_at : null, failures };
}

export type TurnOnResult = { record: PushRecord; asked: number; accepted: number; failures: string[] };

/** Registers this phone with the account (when signed in) and with the given machines directly. */
export async function turnOnPush(signedIn: boolean, directHostIds: readonly string[], deps: PushDeps = defaultPushDeps): Promise<TurnOnResult> {
  if (!deps.platform.supported) throw new Error(deps.platform.reason || "push notifications are not available here");
  const device = decodeDevice(await deps.registerDevice());
  const failures: string[] = [];
  let account = false;
  if (signedIn) {
    try {
      await deps.accountRegister(device);
      account = true;
    } catch (error) {
      failures.push(`your account: ${errorText(error)}`);
    }
  }
  let direct: HostsResult;
  try {
    direct = await registerWithHosts(device, directHostIds, deps);
  } catch (error) {
    direct = { hosts: [], expires_at: null, failures: [`grant: ${errorText(error)}`] };
  }
  failures.push(...direct.failures);
  if (!account && direct.hosts.length === 0) {
    throw new Error(failures.length > 0 ? failures.join("; ") : "No machine to register with");
  }
  const record: PushRecord = { device_id: device.device_id, label: device.label, account, expires_at: direct.expires_at, hosts: direct.hosts };
  deps.writeRecord(record);
  return { record, asked: directHostIds.length, accepted: direct.hosts.length, failures };
}

/** Removes this phone's registrations; the record goes in any case. Answers what could not be reached. */
export async function turnOffPush(deps: PushDeps = defaultPushDeps): Promise<string[]> {
  const record = deps.readRecord();
  if (record === null) return [];
  const failures: string[] = [];
  if (record.account === true) {
    try {
      await deps.accountUnregister(record.device_id);
    } catch {
      failures.push("your account");
    }
  }
  const outcomes = await Promise.allSettled(record.hosts.map((host) => deps.request(host, "push.unregister", { device_id: record.device_id })));
  outcomes.forEach((outcome, i) => {
    if (outcome.status === "rejected") failures.push(record.hosts[i] ?? "");
  });
  deps.writeRecord(null);
  return failures;
}

/** At start: registers the device again, repeats the account registration and renews a grant that ends soon. */
export async function renewPush(signedIn: boolean, deps: PushDeps = defaultPushDeps): Promise<void> {
  const before = deps.readRecord();
  if (before === null || !deps.platform.supported) return;
  let device: PushDeviceInfo;
  try {
    device = decodeDevice(await deps.registerDevice());
  } catch {
    return;
  }
  let account = false;
  if (signedIn) {
    try {
      await deps.accountRegister(device);
      account = true;
    } catch {
      account = false;
    }
  }
  let hosts = before.hosts;
  let expires = before.expires_at;
  if (hosts.length > 0 && grantNeedsRenewal(before, deps.now())) {
    try {
      const renewed = await registerWithHosts(device, hosts, deps);
      if (renewed.hosts.length > 0) {
        hosts = renewed.hosts;
        expires = renewed.expires_at;
      }
    } catch {
      // The old grant stays until it ends; the next start tries again.
    }
  }
  const current = deps.readRecord();
  if (current === null || current.device_id !== before.device_id || JSON.stringify(current) !== JSON.stringify(before)) return;
  if (!account && hosts.length === 0) deps.writeRecord(null);
  else deps.writeRecord({ device_id: device.device_id, label: device.label, account, expires_at: expires, hosts });
}
