// The controls that update software from the page: a machine's gateway (by its fix, or by sending
// this app's own gateway), the app itself, and the notices of failed updates.
//
//   <GatewayUpdateControl hostId={host.id} compat={compat} statusElsewhere />
//   <SyncVersionButton hostId={host.id} compat={compat} />

import { useState } from "react";
import { updateLocalGateway } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import { inShell } from "../../platform/bridge/ipc";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import { compatBadge, compatFix, isBlocked, versionsText, type CompatRecord } from "../../platform/connection/compat";
import { displayVersion } from "../../platform/connection/versions";
import { Button } from "../../ui/controls/Button";
import { toast, toastError } from "../../platform/toast";
import { Tooltip } from "../../ui/controls/Tooltip";
import { checkForAppUpdate, resetUpdateDismissal } from "../../model/updates/appUpdate";
import { copyText } from "../../platform/clipboard";
import { pushGateway, updateGateway, updateProgressText, useGatewayUpdate } from "../../model/updates/gatewayUpdates";

import { ErrorText } from "../../ui/updates/SyncVersion";

export { canSyncVersion, ErrorText, SyncVersionButton, syncTooltip } from "../../ui/updates/SyncVersion";

const updaterRuns = inShell && !isPhoneOrTablet;


/** "incompatible" or "update available" beside a machine's name. */
export function CompatChip({ compat }: { compat: CompatRecord | null | undefined }) {
  if (compat == null) return null;
  const blocked = isBlocked(compat);
  if (!blocked && compat.status !== "outdated") return null;
  return (
    <Tooltip content={versionsText(compat)}>
      <span
        tabIndex={0}
        className={`inline-flex h-5 items-center rounded px-1.5 text-[11.5px] ${
          blocked ? "bg-cx-red-tint text-cx-red" : "bg-cx-blue-tint text-cx-blue"
        }`}
      >
        {blocked ? "incompatible" : "update available"}
      </span>
    </Tooltip>
  );
}

export type UpdateFailureNoticeProps = {
  notice: string;
  detail?: string | null;
  logTail: readonly string[];
  logPath?: string | null;
  onDismiss: () => void;
};

export function UpdateFailureNotice({ notice, detail, logTail, logPath, onDismiss }: UpdateFailureNoticeProps) {
  return (
    <div role="alert" className="flex flex-col gap-1.5 rounded-md border border-cx-red/40 bg-cx-red-tint p-2 text-[12.5px] text-cx-red">
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <span className="font-semibold">{notice}</span>
          {detail != null && detail !== "" && <span> {detail}</span>}
        </div>
        <button type="button" className="shrink-0 text-[12px] underline-offset-2 hover:underline" onClick={onDismiss}>
          Dismiss
        </button>
      </div>
      <pre className="max-h-[220px] overflow-auto whitespace-pre-wrap break-words rounded bg-cx-canvas/60 p-1.5 font-mono text-[11.5px] text-cx-text-2">
        {logTail.length > 0 ? logTail.join("\n") : "(the run wrote no output)"}
      </pre>
      {logPath != null && logPath !== "" && <div className="font-mono text-[11.5px] text-cx-text-3">Full log: {logPath}</div>}
    </div>
  );
}

/** The last line of an output that is not blank. */
export function lastLine(output: unknown): string | undefined {
  if (typeof output !== "string") return undefined;
  const lines = output.split(/\r?\n/).filter((line) => line.trim() !== "");
  return lines.length > 0 ? (lines[lines.length - 1] as string).trim() : undefined;
}

/** "Update app": checks, downloads and installs; the banner offers the restart. */
export function UpdateAppButton() {
  const [checking, setChecking] = useState(false);
  const run = async () => {
    setChecking(true);
    try {
      const outcome = await checkForAppUpdate();
      if (outcome === "ready") {
        resetUpdateDismissal();
        toast("Update downloaded — restart from the banner");
      } else if (outcome === "none") {
        toast("Already on the latest app");
      } else {
        toastError("Updater unavailable (unsigned dev build?)");
      }
    } finally {
      setChecking(false);
    }
  };
  return (
    <Button size={24} disabled={checking} onClick={() => void run()}>
      {checking ? "Checking…" : "Update app"}
    </Button>
  );
}

function CopyCommand({ command }: { command: string }) {
  return (
    <div className="flex items-center gap-2">
      <code className="min-w-0 flex-1 overflow-x-auto whitespace-pre rounded bg-cx-chip px-1.5 py-0.5 font-mono text-[12px] text-cx-text">{command}</code>
      <Button
        size={24}
        onClick={() =>
          void copyText(command).then((copied) => (copied ? toast("Copied") : toastError("Couldn't copy — select the command instead")))
        }
      >
        Copy
      </Button>
    </div>
  );
}

function CommandList({ commands, note }: { commands: readonly string[]; note?: string }) {
  return (
    <div className="flex flex-col gap-1 text-[12.5px] text-cx-text-2">
      {note !== undefined && <p>{note}</p>}
      {commands.length > 1 ? (
        <>
          <p>Run on that machine, in order:</p>
          <ol className="flex list-decimal flex-col gap-1 pl-5">
            {commands.map((command, i) => (
              <li key={i}>
                <CopyCommand command={command} />
              </li>
            ))}
          </ol>
        </>
      ) : (
        commands.map((command, i) => <CopyCommand key={i} command={command} />)
      )}
    </div>
  );
}

/** A button that runs one update and shows its failure under it. */
function RunButton({
  label,
  busyLabel,
  run,
  failure,
  setFailure,
}: {
  label: string;
  busyLabel: string;
  run: () => Promise<void>;
  failure: string | null;
  setFailure: (text: string | null) => void;
}) {
  const [busy, setBusy] = useState(false);
  const click = async () => {
    setBusy(true);
    setFailure(null);
    try {
      await run();
    } catch (error) {
      const message = errorText(error);
      setFailure(message);
      toastError(`Couldn't update the gateway: ${message}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="flex flex-col items-start gap-1">
      <Button size={24} disabled={busy} onClick={() => void click()}>
        {busy ? busyLabel : label}
      </Button>
      <ErrorText text={failure} />
    </div>
  );
}

function startedToast(state: string | null, version: string | null | undefined) {
  const label = displayVersion(version);
  if (state === "current") toast(`Gateway is already ${label}`);
  else if (state === "started") toast(`Updating gateway to ${label}…`);
}

export type GatewayUpdateControlProps = { compat: CompatRecord; hostId: string; statusElsewhere?: boolean };

/** The way to bring a machine's gateway and this app together, when they differ. */
export function GatewayUpdateControl({ compat, hostId, statusElsewhere = false }: GatewayUpdateControlProps) {
  const entry = useGatewayUpdate(hostId);
  // Kept here: the button gives way to the progress line while a send runs, and its failure must
  // still show when it comes back.
  const [failure, setFailure] = useState<string | null>(null);
  const isLocal = hostId === "local";
  if (compatBadge(compat, isLocal) === undefined) return null;
  const fix = compatFix(compat, isLocal, entry.commandsOnly !== true);
  switch (fix.kind) {
    case "push-gw":
    case "update-remote": {
      if (fix.kind === "push-gw" && entry.commandsOnly === true) {
        return <GatewayFallback fix={fix.fallback} />;
      }
      const progress = updateProgressText(entry);
      if (progress !== undefined) return statusElsewhere ? null : <span className="text-[12.5px] text-cx-text-2">{progress}</span>;
      const version = fix.version ?? compat.expected_gw_version ?? "";
      const run =
        fix.kind === "push-gw"
          ? async () => startedToast(await pushGateway(hostId, version, false, true), version)
          : async () => startedToast(await updateGateway(hostId, version), version);
      return <RunButton label="Update gateway" busyLabel="Updating gateway…" run={run} failure={failure} setFailure={setFailure} />;
    }
    case "update-gateway":
      return (
        <RunButton
          label="Update gateway"
          busyLabel="Updating gateway…"
          failure={failure}
          setFailure={setFailure}
          run={async () => {
            toast(lastLine(await updateLocalGateway()) ?? "Gateway updated");
          }}
        />
      );
    case "update-app":
      return updaterRuns ? <UpdateAppButton /> : <span className="text-[12.5px] text-cx-text-2">Install a newer Kestrane on this device.</span>;
    default:
      return <GatewayFallback fix={fix} />;
  }
}

function GatewayFallback({ fix }: { fix: ReturnType<typeof compatFix> }) {
  if (fix.kind === "remote-manual") return <span className="text-[12.5px] text-cx-text-2">{fix.note}</span>;
  if (fix.kind === "remote-cmd") return <CommandList commands={fix.commands} />;
  if (fix.kind === "remote-install") return <CommandList commands={fix.commands} note={fix.note} />;
  return null;
}
