// One machine in the Machines tab: its health and name (renamable for a saved machine), where it
// runs, its agents, its gateway's version problems and updates, keep-awake, connecting, and removal
// (armed first, then done).

import { useQuery } from "@tanstack/react-query";
import { MoreHorizontal } from "lucide-react";
import { useState } from "react";
import { useRelayAccount } from "../../../model/account/hooks";
import { RelaySignInButton } from "../../../ui/account/SignIn";
import { errorText } from "../../../platform/bridge/errors";
import { isPhoneOrTablet } from "../../../platform/bridge/platform";
import type { HostRecord } from "../../../platform/bridge/types";
import { compatBadge, updateFailureText } from "../../../platform/connection/compat";
import { locationTag, machineLabel } from "../../../platform/connection/labels";
import { healthOf, isConnected, isUp } from "../../../platform/connection/store";
import { vozozorStatusQuery } from "../../../platform/gateway/queries";
import { useAccountMachines } from "../../../model/machines/account";
import { useRemoveAccountMachine } from "../../../ui/account/addMachine";
import { machineSlug, validateMachineName } from "../../../model/machines/names";
import { removeSavedGatewayUndoably, savedGatewaysStore, type SavedGateway } from "../../../model/machines/savedGateways";
import type { useMachineConnect } from "../../../features/machinePicker";
import { KeepAwakeRow } from "../../../features/keepAwake";
import { hostHealthWords } from "../../../features/sidebar";
import { ActionMenu, type MenuItem } from "../../../ui/controls/ActionMenu";
import { Button, IconButton, LinkButton } from "../../../ui/controls/Button";
import { ConfirmButton } from "../../../ui/controls/ConfirmButton";
import { HealthDot } from "../../../ui/controls/indicators";
import { toast, toastError } from "../../../platform/toast";
import { Tooltip } from "../../../ui/controls/Tooltip";
import { canSyncVersion, ErrorText, GatewayUpdateControl, SyncVersionButton, UpdateFailureNotice } from "../../../features/updates";
import { clearUpdateFailure, updateProgressText, useGatewayUpdate } from "../../../model/updates/gatewayUpdates";
import type { OptionsTabProps } from "../../../model/options/types";
import { agentsSummaryText, exitCodeText, remoteFailureNotice, versionTooltip } from "./model";

/** The toast time of 6000 ms plus a little, so the Undo outlives the toast. */
export const FORGET_UNDO_MS = 6500;

const SIGN_IN_TOOLTIP = "The Kestrane relay carries traffic for signed-in accounts only";

export type MachineCardProps = {
  host: HostRecord;
  tab: OptionsTabProps;
  armed: boolean;
  setArmed: (armed: boolean) => void;
  connect: ReturnType<typeof useMachineConnect>;
};

function RenameField({ gateway, gateways, onDone }: { gateway: SavedGateway; gateways: readonly SavedGateway[]; onDone: (label?: string) => void }) {
  const [text, setText] = useState(gateway.label);
  const problem = validateMachineName([...gateways], gateway.id, text);
  const commit = () => {
    const trimmed = text.trim();
    if (problem !== undefined) return false;
    onDone(trimmed !== gateway.label ? trimmed : undefined);
    return true;
  };
  return (
    <span className="inline-flex min-w-0 items-center gap-2">
      <input
        aria-label="Machine name"
        aria-invalid={problem !== undefined || undefined}
        autoFocus
        value={text}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            commit();
          } else if (event.key === "Escape") {
            event.preventDefault();
            event.stopPropagation();
            onDone();
          }
        }}
        // Leaving the field keeps a valid name and drops one that cannot be saved.
        onBlur={() => {
          if (!commit()) onDone();
        }}
        className="h-6 w-[11rem] rounded border border-cx-border bg-cx-card px-1.5 text-[13px] text-cx-text outline-none focus:border-cx-blue"
      />
      {problem !== undefined ? (
        <span role="alert" className="text-[12px] text-cx-red">
          {problem}
        </span>
      ) : (
        <span className="font-mono text-[12px] text-cx-text-3">{machineSlug(text)}.kest</span>
      )}
    </span>
  );
}

function AgentsSummary({ hostId, onOpenAgents }: { hostId: string; onOpenAgents: (hostId: string) => void }) {
  const query = useQuery(vozozorStatusQuery(hostId));
  let text: string;
  if (query.data !== undefined) text = agentsSummaryText(query.data);
  else if (query.error != null) text = "Couldn’t check agents";
  else text = "Checking agents…";
  return (
    <span className="inline-flex items-center gap-2 text-[12.5px] text-cx-text-2">
      <span>{text}</span>
      <LinkButton onClick={() => onOpenAgents(hostId)}>Agents →</LinkButton>
    </span>
  );
}

export function MachineCard({ host, tab, armed, setArmed, connect }: MachineCardProps) {
  const { hostConn, hostCompat, savedGateways } = tab;
  const account = useRelayAccount();
  const accountMachines = useAccountMachines();
  const removeAccountMachine = useRemoveAccountMachine();
  const updates = useGatewayUpdate(host.id);
  const [renaming, setRenaming] = useState(false);

  const conn = hostConn[host.id];
  const compat = hostCompat[host.id];
  const connected = isConnected(conn);
  const up = isUp(conn);
  const health = healthOf(conn);
  const isLocal = host.kind === "local";
  const name = machineLabel(host.label, host.kind, host.id);
  const saved = savedGateways.find((g) => g.id === host.id);
  const accountStatus = account.status;
  const needsSignIn = !isLocal && !connected && conn?.needsSignIn === true && accountStatus !== undefined && accountStatus.state !== "signed_in";
  const connecting = connect.pending(host.id);
  const connectError = connect.error(host.id);
  const badge = connected ? compatBadge(compat, isLocal) : undefined;

  const remove = () => {
    const onAccount = saved === undefined && accountMachines.machines.some((m) => m.host_id === host.id);
    if (onAccount) {
      removeAccountMachine.mutate(
        { id: host.alias, host_id: host.id },
        {
          onSuccess: () => toast(`Removed ${name} from your account`),
          onError: (error) => toastError(`Couldn’t remove ${name}: ${errorText(error)}`),
          onSettled: () => setArmed(false),
        },
      );
      return;
    }
    const undo = removeSavedGatewayUndoably(host.id, FORGET_UNDO_MS);
    setArmed(false);
    tab.onSavedMachinesChanged();
    toast(
      `Forgot ${name}`,
      undo === undefined
        ? undefined
        : {
            label: "Undo",
            onClick: () => {
              undo();
              tab.onSavedMachinesChanged();
            },
          },
    );
  };

  const items: MenuItem[] = [];
  if (!isPhoneOrTablet) items.push({ label: "Run setup again", onSelect: () => tab.onRunSetup(host.id) });
  if (!isLocal) {
    items.push(
      armed
        ? { label: "Keep this machine", onSelect: () => setArmed(false) }
        : { label: "Remove…", danger: true, onSelect: () => setArmed(true) },
    );
  }

  const healthWord = hostHealthWords(host.id, health);
  const versions = versionTooltip(compat);
  const status = needsSignIn ? (
    <Tooltip content={SIGN_IN_TOOLTIP}>
      <span tabIndex={0}>Sign in to connect</span>
    </Tooltip>
  ) : versions !== undefined ? (
    <Tooltip content={<span className="whitespace-pre-line">{versions}</span>}>
      <span tabIndex={0}>{healthWord}</span>
    </Tooltip>
  ) : (
    <span>{healthWord}</span>
  );
  const tag = locationTag(host.id, host.kind);
  const progress = isLocal ? undefined : updateProgressText(updates);
  const localFailure = isLocal ? tab.localUpdateFailure : null;
  const remoteFailure = isLocal ? undefined : updates.failure;

  return (
    <div id={`fleet-card-${host.id}`} className="flex flex-col gap-2 rounded-lg border border-cx-card-border bg-cx-card px-3 py-2">
      <div className="flex flex-wrap items-center gap-2">
        <HealthDot health={health} />
        {saved !== undefined && renaming ? (
          <RenameField
            gateway={saved}
            gateways={savedGateways}
            onDone={(label) => {
              setRenaming(false);
              if (label === undefined) return;
              savedGatewaysStore.getState().setLabel(saved.id, label);
              tab.onSavedMachinesChanged();
            }}
          />
        ) : saved !== undefined ? (
          <button type="button" title="Rename" className="truncate text-[13.5px] font-medium text-cx-text hover:underline" onClick={() => setRenaming(true)}>
            {name}
          </button>
        ) : (
          <span className="truncate text-[13.5px] font-medium text-cx-text">{name}</span>
        )}
        {tag !== undefined && <span className="text-[12px] text-cx-text-3">{tag}</span>}
        <span className="text-[12.5px] text-cx-text-3">{status}</span>
        <div className="ml-auto flex flex-wrap items-center gap-2">
          {connected && <AgentsSummary hostId={host.id} onOpenAgents={tab.onOpenAgents} />}
          {connected && !isLocal && canSyncVersion(compat) && <SyncVersionButton hostId={host.id} compat={compat} />}
          {armed && <ConfirmButton armed busy={removeAccountMachine.isPending} onClick={remove} />}
          {needsSignIn ? (
            <RelaySignInButton account={account} />
          ) : (
            !up && (
              <Button size={24} disabled={connecting} onClick={() => void connect.connect(host.id)}>
                {connecting ? "Connecting…" : "Connect"}
              </Button>
            )
          )}
          {items.length > 0 && (
            <ActionMenu
              label={`${name} options`}
              align="end"
              items={items}
              trigger={
                <IconButton label={`${name} options`}>
                  <MoreHorizontal aria-hidden className="size-4" />
                </IconButton>
              }
            />
          )}
        </div>
      </div>
      {badge !== undefined && compat !== undefined && (
        <div className={`flex flex-wrap items-center gap-2 rounded-md px-2 py-1.5 text-[12.5px] ${badge.blocked ? "bg-cx-red-tint" : "bg-cx-blue-tint"}`}>
          <span className={badge.blocked ? "font-medium text-cx-red" : "font-medium text-cx-blue"}>{badge.label}</span>
          {badge.detail !== undefined && <span className="font-mono text-[12px] text-cx-text-2">{badge.detail}</span>}
          <div className="ml-auto">
            <GatewayUpdateControl compat={compat} hostId={host.id} statusElsewhere />
          </div>
        </div>
      )}
      {connected && <KeepAwakeRow hostId={host.id} />}
      {progress !== undefined && <span className="text-[12.5px] text-cx-text-2">{progress}</span>}
      {!isLocal && <ErrorText text={updates.syncNote} />}
      {localFailure !== null && (
        <UpdateFailureNotice
          notice={updateFailureText(localFailure)}
          detail={exitCodeText(localFailure.exit_code)}
          logTail={localFailure.log_tail}
          logPath={localFailure.log_path}
          onDismiss={tab.dismissLocalUpdateFailure}
        />
      )}
      {remoteFailure !== undefined && (
        <UpdateFailureNotice
          notice={remoteFailureNotice(remoteFailure.target_version)}
          detail={remoteFailure.message}
          logTail={remoteFailure.log_tail}
          onDismiss={() => clearUpdateFailure(host.id)}
        />
      )}
      {connectError !== null && !up && (
        <p role="alert" className="text-[12.5px] text-cx-red">
          {connectError}
        </p>
      )}
    </div>
  );
}
