// "Sync version": sending this app's own gateway to a machine, after a second press, and the red
// text of its note. They live below the features because the machine settings and the editor's open
// problem both offer them.
//
//   {canSyncVersion(compat) && <SyncVersionButton hostId={host.id} compat={compat} />}

import { useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { hasLocalPlatform, type CompatRecord } from "../../platform/connection/compat";
import { displayVersion } from "../../platform/connection/versions";
import { toast, toastError } from "../../platform/toast";
import { pushGateway, setSyncNote, useGatewayUpdate } from "../../model/updates/gatewayUpdates";
import { ConfirmButton } from "../controls/ConfirmButton";
import { Tooltip } from "../controls/Tooltip";

/** Red monospace text, or nothing when there is none. */
export function ErrorText({ text }: { text: string | null | undefined }) {
  if (text == null || text === "") return null;
  return <div className="whitespace-pre-wrap break-words font-mono text-[12px] text-cx-red">{text}</div>;
}

/** The tooltip of "Sync version". */
export function syncTooltip(compat: CompatRecord): string {
  const expected = displayVersion(compat.expected_gw_version);
  const head = `Install this app’s gateway (${expected}) on this machine`;
  return compat.gateway_version === compat.expected_gw_version ? `${head} again` : `${head}, replacing ${displayVersion(compat.gateway_version)}`;
}

export function canSyncVersion(compat: CompatRecord | null | undefined): compat is CompatRecord {
  return compat != null && typeof compat.expected_gw_version === "string" && compat.expected_gw_version.trim() !== "" && hasLocalPlatform(compat);
}

/** Sends this app's own gateway to a machine, after a second press. */
export function SyncVersionButton({ hostId, compat }: { hostId: string; compat: CompatRecord }) {
  const entry = useGatewayUpdate(hostId);
  const [armed, setArmed] = useState(false);
  const [running, setRunning] = useState(false);
  if (!canSyncVersion(compat)) return null;
  const expected = compat.expected_gw_version as string;
  const label = displayVersion(expected);
  const same = compat.gateway_version === expected;
  const busy = running || entry.sending !== undefined || entry.pending !== undefined;

  const confirm = async () => {
    setArmed(false);
    const platform = compat.gateway_platform;
    if (typeof platform === "string" && platform !== "" && platform !== compat.local_platform) {
      setSyncNote(hostId, `This app’s gateway is built for ${String(compat.local_platform)}; that machine is ${platform}.`);
      return;
    }
    setSyncNote(hostId, undefined);
    setRunning(true);
    try {
      const state = await pushGateway(hostId, expected, false, true);
      if (state === "started") toast(`Installing gateway ${label}…`);
      else if (state === "current") toast(`Already on gateway ${label}`);
    } catch (error) {
      const message = errorText(error);
      setSyncNote(hostId, message);
      toastError(`Couldn't sync the gateway: ${message}`);
    } finally {
      setRunning(false);
    }
  };

  return (
    <Tooltip content={syncTooltip(compat)}>
      <span className="inline-flex">
        <ConfirmButton
          armed={armed}
          busy={busy}
          idleLabel="Sync version"
          armedLabel={same ? "Reinstall same build?" : "Confirm sync"}
          busyLabel="Syncing…"
          onClick={() => (armed ? void confirm() : setArmed(true))}
        />
      </span>
    </Tooltip>
  );
}
