// The "Push to this phone" switch: its state from the platform, the stored registration and the
// actions running, and the two actions with the feedback they leave.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useMemo, useState, useSyncExternalStore } from "react";
import { errorText } from "../../platform/bridge/errors";
import { accountMachinesQuery, accountQuery } from "../../platform/gateway/queries";
import { refreshPushLists } from "./devices";
import type { PushPlatform } from "./platform";
import { grantNeedsRenewal, pushRecordSnapshot, readPushRecord, subscribePushRecord, type PushRecord } from "./record";
import { defaultPushDeps, turnOffPush, turnOnPush, type PushDeps } from "./register";

export type PushToggleInput = {
  platform: PushPlatform;
  record: PushRecord | null;
  signedIn: boolean;
  directHostIds: readonly string[];
  turningOn: boolean;
  turningOff: boolean;
  now: number;
};

export type PushToggleView = { supported: boolean; on: boolean; busy: boolean; disabled: boolean; hint: string };

/** The machines to register with directly: those the account does not already cover. */
export function directHosts(machineIds: readonly string[], signedIn: boolean, accountHostIds: readonly string[]): string[] {
  if (!signedIn) return [...machineIds];
  const covered = new Set(accountHostIds);
  return machineIds.filter((id) => !covered.has(id));
}

function localDate(ms: number): string {
  return new Date(ms).toLocaleDateString();
}

export function pushToggleView(input: PushToggleInput): PushToggleView {
  const { platform, record, signedIn, directHostIds, turningOn, turningOff } = input;
  const busy = turningOn || turningOff;
  const on = turningOn || (record !== null && !turningOff);
  const possible = platform.supported && (signedIn || directHostIds.length > 0);
  const disabled = !platform.supported || (!busy && !on && !possible);
  let hint: string;
  if (!platform.supported) hint = platform.reason;
  else if (record !== null) {
    if (record.account === true) {
      hint = record.hosts.length > 0 ? `Your account's machines and ${record.hosts.length} paired` : "Every machine on your account";
    } else if (record.expires_at === null || grantNeedsRenewal(record, input.now)) {
      hint = "The grant renews on the next launch.";
    } else {
      hint = `Grant until ${localDate(record.expires_at)}.`;
    }
  } else {
    hint = possible ? "Approvals, finished and failed turns, while Kestrane is closed." : "Sign in, or connect a machine, to turn this on.";
  }
  return { supported: platform.supported, on, busy, disabled, hint };
}

export type PushToggle = PushToggleView & { feedback: string | null; toggle: () => void };

/** The switch over the paired machines `machineIds`. */
export function usePushToggle(machineIds: readonly string[], deps: PushDeps = defaultPushDeps): PushToggle {
  const client = useQueryClient();
  const record = useSyncExternalStore(subscribePushRecord, pushRecordSnapshot);
  const account = useQuery({ ...accountQuery(), enabled: deps.platform.supported });
  const signedIn = account.data?.state === "signed_in";
  const machines = useQuery({ ...accountMachinesQuery(), enabled: deps.platform.supported && signedIn });
  const accountHostIds = useMemo(() => (machines.data?.machines ?? []).map((m) => m.host_id), [machines.data]);
  const direct = useMemo(() => directHosts(machineIds, signedIn, accountHostIds), [machineIds, signedIn, accountHostIds]);
  const [turningOn, setTurningOn] = useState(false);
  const [turningOff, setTurningOff] = useState(false);
  const [feedback, setFeedback] = useState<string | null>(null);

  const view = pushToggleView({ platform: deps.platform, record, signedIn, directHostIds: direct, turningOn, turningOff, now: Date.now() });

  const toggle = useCallback(() => {
    if (turningOn || turningOff) return;
    setFeedback(null);
    if (readPushRecord() !== null) {
      setTurningOff(true);
      turnOffPush(deps)
        .then((failures) => setFeedback(failures.length > 0 ? `Off. Couldn't reach ${failures.join(", ")}.` : null))
        .catch((error: unknown) => setFeedback(errorText(error)))
        .finally(() => {
          setTurningOff(false);
          refreshPushLists(client);
        });
      return;
    }
    setTurningOn(true);
    turnOnPush(signedIn, direct, deps)
      .then(({ asked, accepted }) => setFeedback(accepted < asked ? `Registered with ${accepted} of ${asked} paired machines.` : null))
      .catch((error: unknown) => setFeedback(errorText(error)))
      .finally(() => {
        setTurningOn(false);
        refreshPushLists(client);
      });
  }, [turningOn, turningOff, deps, signedIn, direct, client]);

  return { ...view, feedback, toggle };
}
