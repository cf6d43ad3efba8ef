// Adding and removing the account's machines: the texts of a machine line, the removal that takes
// a machine off the account (shown at once, put back if the site refuses), and the form that
// approves the code a machine shows for `gw login`.
//
//   const remove = useRemoveAccountMachine();
//   remove.mutate(machine, { onError: (e) => toastError(errorText(e)) });

import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { accountMachineApprove, accountMachineRemove, hostForget } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import type { AccountMachine, AccountMachines } from "../../platform/bridge/types";
import { forgetConnection } from "../../platform/connection/store";
import { accountMachinesQuery } from "../../platform/gateway/queries";
import { timeAgo } from "../../shared/time/words";
import { Button, LargeButton, LinkButton } from "../controls/Button";
import { toast } from "../../platform/toast";
import { Tooltip } from "../controls/Tooltip";
import { formatApprovalCodeInput, normalizeApprovalCode } from "../../model/machines/account";
import { savedGateways } from "../../model/machines/savedGateways";

/** What a machine line says under its label; nothing while the machine is online. */
export function machineStatusText(machine: Pick<AccountMachine, "online" | "last_seen_at_ms">, now: number): string | null {
  if (machine.online) return null;
  if (machine.last_seen_at_ms === null) return "Offline";
  return `Offline · seen ${timeAgo(machine.last_seen_at_ms, now)}`;
}

/** The colour of a machine's status dot. */
export function machineDotColour(machine: Pick<AccountMachine, "online">): string {
  return machine.online ? "var(--cx-green)" : "var(--cx-muted)";
}

/** The machine's id (shortened) and the relays it listens on, one per line. */
export function machineTooltip(machine: Pick<AccountMachine, "id" | "relays">): string {
  return [`Machine ${machine.id.slice(0, 16)}…`, ...machine.relays].join("\n");
}

type Taken = { machine: AccountMachine; index: number };

function without(list: AccountMachines, id: string): { list: AccountMachines; taken: Taken | null } {
  const index = list.machines.findIndex((m) => m.id === id);
  const machine = list.machines[index];
  if (machine === undefined) return { list, taken: null };
  return { list: { ...list, machines: list.machines.filter((_, i) => i !== index) }, taken: { machine, index } };
}

/** Puts a machine back where it was (or at the end of a list that got shorter), unless it is back already. */
export function restoreMachine(list: AccountMachines, taken: Taken): AccountMachines {
  if (list.machines.some((m) => m.id === taken.machine.id)) return list;
  const at = Math.min(taken.index, list.machines.length);
  return { ...list, machines: [...list.machines.slice(0, at), taken.machine, ...list.machines.slice(at)] };
}

/**
 * Takes a machine off the account. It leaves the list at once; a refusal puts it back. A machine the
 * user did not pair here is also forgotten by this computer, since nothing else brings it back.
 */
export function useRemoveAccountMachine() {
  const client = useQueryClient();
  const { queryKey } = accountMachinesQuery();
  return useMutation({
    mutationFn: async (machine: Pick<AccountMachine, "id" | "host_id">) => {
      await accountMachineRemove(machine.id);
      if (!savedGateways().some((gateway) => gateway.id === machine.host_id)) {
        await hostForget(machine.host_id).catch(() => undefined);
        forgetConnection(machine.host_id);
      }
    },
    onMutate: async (machine) => {
      // A fetch that was already on its way would bring the machine back.
      await client.cancelQueries({ queryKey, exact: true });
      let taken: Taken | null = null;
      client.setQueryData<AccountMachines>(queryKey, (list) => {
        if (list === undefined) return list;
        const next = without(list, machine.id);
        taken = next.taken;
        return next.list;
      });
      return { taken };
    },
    onError: (_error, _machine, context) => {
      const taken = context?.taken ?? null;
      if (taken === null) return;
      client.setQueryData<AccountMachines>(queryKey, (list) => (list === undefined ? list : restoreMachine(list, taken)));
    },
    // Not awaited: a slow site must not hold back what the caller shows for the outcome.
    onSettled: () => {
      void client.invalidateQueries({ queryKey, exact: true });
    },
  });
}

/** The code a machine shows for `gw login`, approved at the site with this device's session. */
export function ApproveCodeForm({
  variant = "options",
  inCard = false,
  onDone,
  onCancel,
}: {
  variant?: "phone" | "options";
  inCard?: boolean;
  onDone: () => void;
  onCancel: () => void;
}) {
  const client = useQueryClient();
  const [code, setCode] = useState("");
  const [failure, setFailure] = useState<string | null>(null);
  const approve = useMutation({
    mutationFn: accountMachineApprove,
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: accountMachinesQuery().queryKey, exact: true });
      toast("Machine added");
      onDone();
    },
    onError: (error: unknown) => setFailure(errorText(error)),
  });
  const valid = normalizeApprovalCode(code);
  const phone = variant === "phone";
  const busy = approve.isPending;
  const label = busy ? "Approving…" : "Approve";
  return (
    <form
      className="flex flex-col gap-1"
      onSubmit={(event) => {
        event.preventDefault();
        if (valid !== undefined && !busy) approve.mutate(valid);
      }}
    >
      {(phone || inCard) && (
        <div className="flex items-center justify-between text-[12px] text-cx-text-3">
          <span>Code shown on the machine</span>
          <Tooltip content="Run gw login on the machine to get one">
            <span tabIndex={0}>
              {"from\u00a0"}
              <code className="font-mono">gw login</code>
            </span>
          </Tooltip>
        </div>
      )}
      <div className={phone ? "flex flex-col gap-2" : "flex items-center gap-2"}>
        <input
          aria-label="Code shown on the machine"
          className={`rounded-[6px] border border-cx-border bg-cx-canvas px-2 font-mono text-cx-text disabled:opacity-60 ${
            phone ? "h-11 text-[17px] tracking-wider" : "h-7 w-32 text-[13px]"
          }`}
          placeholder="XXXX-XXXX"
          autoCapitalize="characters"
          autoCorrect="off"
          autoComplete="off"
          spellCheck={false}
          disabled={busy}
          value={code}
          onChange={(event) => {
            setCode(formatApprovalCodeInput(event.target.value));
            setFailure(null);
          }}
          autoFocus
        />
        {phone ? (
          <>
            <LargeButton variant="primary" type="submit" disabled={valid === undefined || busy}>
              {label}
            </LargeButton>
            <LargeButton type="button" onClick={onCancel}>
              Cancel
            </LargeButton>
          </>
        ) : (
          <>
            {!inCard && (
              <LinkButton type="button" onClick={onCancel}>
                Cancel
              </LinkButton>
            )}
            <Button size={28} variant="primary" type="submit" disabled={valid === undefined || busy}>
              {label}
            </Button>
          </>
        )}
      </div>
      {failure !== null && (
        <p role="alert" className="text-[12px] text-cx-red">
          {failure}
        </p>
      )}
    </form>
  );
}
