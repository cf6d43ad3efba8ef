// The account's machines in the account section: one row per machine with its status and an armed
// removal, the machines this app reaches that are not linked yet with a "Link" button each, and
// the dialog that approves the code a new machine shows.

import { useMutation, useQueryClient } from "@tanstack/react-query";
import { X } from "lucide-react";
import { useState } from "react";
import { accountLinkHost } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import type { AccountMachine } from "../../platform/bridge/types";
import { connectionStore, isConnected } from "../../platform/connection/store";
import { accountMachinesQuery } from "../../platform/gateway/queries";
import { useAccountMachines } from "../../model/machines/account";
import { ApproveCodeForm, machineDotColour, machineStatusText, machineTooltip, useRemoveAccountMachine } from "../../ui/account/addMachine";
import { useSavedGateways } from "../../model/machines/savedGateways";
import { useStore } from "../../shared/store";
import { useNow } from "../../shared/time/clocks";
import { IconButton } from "../../ui/controls/Button";
import { ModalDialog } from "../../ui/controls/ModalDialog";
import { SettingsButton } from "../../ui/controls/Settings";
import { toastError } from "../../platform/toast";
import { Tooltip } from "../../ui/controls/Tooltip";
import { unlinkedMachines, type UnlinkedMachine } from "../../model/account/model";

const STATUS_CLOCK_MS = 30_000;

function StatusDot({ colour, label }: { colour: string; label?: string }) {
  return (
    <span
      role={label === undefined ? undefined : "img"}
      aria-label={label}
      aria-hidden={label === undefined ? true : undefined}
      className="inline-block size-2 shrink-0 rounded-full"
      style={{ backgroundColor: colour }}
    />
  );
}

export function AccountMachineRows() {
  const view = useAccountMachines();
  const saved = useSavedGateways();
  const conn = useStore(connectionStore, (s) => s.conn);
  const now = useNow(STATUS_CLOCK_MS);
  const remove = useRemoveAccountMachine();
  const [armed, setArmed] = useState<string | null>(null);
  const [entering, setEntering] = useState(false);
  const link = useLinkMachine();

  const unlinked = view.loaded
    ? unlinkedMachines({
        machines: view.machines,
        localEndpointId: view.localEndpointId,
        saved,
        connected: (hostId) => isConnected(conn[hostId]),
      })
    : [];

  const onRemove = (machine: AccountMachine) => {
    if (armed !== machine.id) {
      setArmed(machine.id);
      return;
    }
    remove.mutate(machine, {
      onSuccess: () => setArmed((current) => (current === machine.id ? null : current)),
      onError: (error) => toastError(errorText(error)),
    });
  };

  return (
    <div className="border-t border-cx-border-soft py-2">
      <div className="flex min-h-7 items-center">
        <div className="text-[12.5px] font-semibold text-cx-text-2">Machines</div>
        <div className="ml-auto">
          <Tooltip content="Approve the code gw login printed on a server">
            <span>
              <SettingsButton quiet onClick={() => setEntering(true)}>
                Enter a code
              </SettingsButton>
            </span>
          </Tooltip>
        </div>
      </div>
      {view.machines.map((machine) => (
        <MachineRow
          key={machine.id}
          machine={machine}
          status={machine.id === view.localEndpointId ? "This computer" : machineStatusText(machine, now)}
          armed={armed === machine.id}
          busy={remove.isPending}
          onRemove={() => onRemove(machine)}
          onKeep={() => setArmed(null)}
        />
      ))}
      {unlinked.map((machine) => (
        <UnlinkedRow
          key={machine.hostId}
          machine={machine}
          linking={link.running === machine.hostId}
          busy={link.running !== null}
          onLink={() => link.run(machine.hostId)}
        />
      ))}
      {view.loaded && view.machines.length === 0 && unlinked.length === 0 && (
        <p className="py-1 text-[12.5px] text-cx-text-3">
          {"None yet.\u00a0Run\u00a0"}
          <code className="font-mono">gw login</code>
          {"\u00a0on a server to add one."}
        </p>
      )}
      {view.error !== null && (
        <p className="truncate py-1 text-[12px] text-cx-red" title={view.error}>{`Couldn't refresh machines: ${view.error}`}</p>
      )}
      {view.linkError !== null && (
        <p className="truncate py-1 text-[12px] text-cx-red" title={view.linkError}>{`Couldn't link a machine: ${view.linkError}`}</p>
      )}
      {entering && <EnterCodeDialog onClose={() => setEntering(false)} />}
    </div>
  );
}

function MachineRow({
  machine,
  status,
  armed,
  busy,
  onRemove,
  onKeep,
}: {
  machine: AccountMachine;
  status: string | null;
  armed: boolean;
  busy: boolean;
  onRemove: () => void;
  onKeep: () => void;
}) {
  return (
    <div className="cx-hover-row flex min-h-8 items-center gap-2 py-1 text-[13px]">
      <Tooltip content={<span className="whitespace-pre-line">{machineTooltip(machine)}</span>} align="start">
        <div className="flex min-w-0 flex-1 items-center gap-2" tabIndex={0} data-testid="account-machine">
          <StatusDot colour={machineDotColour(machine)} label={machine.online ? "Online" : "Offline"} />
          <span className="min-w-0 truncate text-cx-text">{machine.label}</span>
          {status !== null && <span className="shrink-0 text-[12px] text-cx-text-3">{status}</span>}
        </div>
      </Tooltip>
      {armed ? (
        <div className="flex shrink-0 items-center gap-2">
          <SettingsButton quiet disabled={busy} onClick={onKeep}>
            Keep
          </SettingsButton>
          <SettingsButton variant="danger" size={24} disabled={busy} onClick={onRemove}>
            Remove from account
          </SettingsButton>
        </div>
      ) : (
        <IconButton
          variant="rail"
          label={`Remove ${machine.label}`}
          disabled={busy}
          onClick={onRemove}
        >
          <X className="size-3.5" aria-hidden />
        </IconButton>
      )}
    </div>
  );
}

function UnlinkedRow({
  machine,
  linking,
  busy,
  onLink,
}: {
  machine: UnlinkedMachine;
  linking: boolean;
  busy: boolean;
  onLink: () => void;
}) {
  return (
    <div className="flex min-h-8 items-center gap-2 py-1 text-[13px]" data-testid="unlinked-machine">
      <StatusDot colour="var(--cx-muted)" />
      <span className="min-w-0 truncate text-cx-text">{machine.label}</span>
      <span className="shrink-0 text-[12px] text-cx-text-3">Not linked</span>
      <div className="ml-auto">
        <Tooltip content="Link this machine to your account" disabled={busy}>
          <span>
            <SettingsButton size={24} disabled={busy} onClick={onLink}>
              {linking ? "Linking…" : "Link"}
            </SettingsButton>
          </span>
        </Tooltip>
      </div>
    </div>
  );
}

/** Links one host's gateway to the account at a time; the list is fetched again afterwards. */
function useLinkMachine(): { running: string | null; run: (hostId: string) => void } {
  const client = useQueryClient();
  const linking = useMutation({
    mutationFn: (hostId: string) => accountLinkHost(hostId),
    onError: (error) => toastError(errorText(error)),
    onSettled: () => client.invalidateQueries({ queryKey: accountMachinesQuery().queryKey, exact: true }),
  });
  return {
    running: linking.isPending ? (linking.variables ?? null) : null,
    run: (hostId) => {
      if (!linking.isPending) linking.mutate(hostId);
    },
  };
}

function EnterCodeDialog({ onClose }: { onClose: () => void }) {
  return (
    <ModalDialog
      open
      onClose={onClose}
      closeButton
      title="Enter a code"
      description={
        <>
          {"The code shown on the machine by "}
          <code className="font-mono">gw login</code>.
        </>
      }
    >
      <ApproveCodeForm onDone={onClose} onCancel={onClose} />
    </ModalDialog>
  );
}
