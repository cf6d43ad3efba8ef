// The machine picker of the new-chat screen: a trigger with the chosen machine's health and label,
// and a menu of every machine with its health, a "Connect" button for one that is not up, and
// "Connect a machine…". Only a machine that is up and not rated incompatible can be chosen.

import { useMutation, useMutationState } from "@tanstack/react-query";
import { Check, ChevronDown } from "lucide-react";
import { useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import type { HostRecord } from "../../platform/bridge/types";
import { compatDetail, isBlocked, type CompatRecord } from "../../platform/connection/compat";
import { hostLabel, locationTag } from "../../platform/connection/labels";
import { HEALTH_WORDS, healthOf, type ConnectionRecord, type Health } from "../../platform/connection/store";
import { Popover } from "../../ui/controls/Popover";
import { Tooltip } from "../../ui/controls/Tooltip";
import { Spinner } from "../../ui/controls/indicators";

const DOT: Record<Health, string> = { up: "bg-cx-green", unhealthy: "bg-cx-orange", offline: "bg-cx-muted", connecting: "bg-cx-muted" };

function HealthMark({ health, pulsing }: { health: Health; pulsing: boolean }) {
  return <span aria-hidden="true" className={`inline-block size-2 shrink-0 rounded-full ${DOT[health]} ${pulsing ? "animate-pulse" : ""}`} />;
}

/** The shared connect action: pending and the last failure per machine. */
export function useMachineConnect(onConnect: (id: string) => Promise<unknown> | unknown) {
  const mutation = useMutation({ mutationKey: ["host.connect"], mutationFn: async (id: string) => onConnect(id) });
  const states = useMutationState({
    filters: { mutationKey: ["host.connect"] },
    select: (m) => ({ id: m.state.variables, status: m.state.status, error: m.state.error }),
  });
  const latest = (id: string) => [...states].reverse().find((s) => s.id === id);
  return {
    connect: async (id: string): Promise<boolean> => {
      try {
        await mutation.mutateAsync(id);
        return true;
      } catch {
        return false;
      }
    },
    pending: (id: string) => latest(id)?.status === "pending",
    error: (id: string): string | null => {
      const state = latest(id);
      return state?.status === "error" ? errorText(state.error) : null;
    },
  };
}

export type MachinePickerProps = {
  hosts: readonly HostRecord[];
  conn: Readonly<Record<string, ConnectionRecord>>;
  compat: Readonly<Record<string, CompatRecord>>;
  value: string | null;
  onSelect: (id: string) => void;
  onOpenOptions: () => void;
  onConnectSandbox: (id: string) => Promise<unknown> | unknown;
};

export function MachinePicker({ hosts, conn, compat, value, onSelect, onOpenOptions, onConnectSandbox }: MachinePickerProps) {
  const [open, setOpen] = useState(false);
  const connect = useMachineConnect(onConnectSandbox);
  const chosen = value === null ? undefined : hosts.find((h) => h.id === value);
  const triggerHealth: Health = value === null ? "offline" : isBlocked(compat[value]) ? "offline" : healthOf(conn[value]);
  const label = value === null ? "Choose a machine" : hostLabel(value, hosts);

  const trigger = (
    <button
      type="button"
      data-cx-popover-toggle="machine-picker"
      aria-haspopup="dialog"
      aria-expanded={open}
      aria-label={`Machine: ${label}`}
      onClick={() => setOpen((o) => !o)}
      className="flex h-9 w-full min-w-0 items-center gap-2 rounded-lg border border-cx-card-border bg-cx-card px-3 text-left text-[13px] hover:bg-cx-chip"
    >
      {value !== null && <HealthMark health={triggerHealth} pulsing={connect.pending(value) && triggerHealth !== "up"} />}
      <span className={`min-w-0 flex-1 truncate ${value === null ? "text-cx-text-3" : ""}`} data-machine-label>
        {chosen === undefined && value !== null ? value : label}
      </span>
      <ChevronDown aria-hidden="true" className="size-3.5 shrink-0 text-cx-text-3" />
    </button>
  );

  return (
    <Popover open={open} onOpenChange={setOpen} anchor={trigger} toggleId="machine-picker" label="Machines" className="w-[340px] max-w-[calc(100vw-32px)] p-1" sheetOnNarrow>
      <div role="list" aria-label="Machines">
        {hosts.map((host) => {
          const health = healthOf(conn[host.id]);
          const hostCompat = compat[host.id];
          const blocked = isBlocked(hostCompat);
          const usable = health === "up" && !blocked;
          const pending = connect.pending(host.id);
          const failure = connect.error(host.id);
          const name = hostLabel(host.id, hosts);
          const detail = hostCompat !== undefined ? (compatDetail(hostCompat) ?? "") : "";
          const tag = locationTag(host.id, host.kind, isPhoneOrTablet);
          const row = (
            <button
              type="button"
              disabled={!usable}
              aria-label={name}
              aria-current={host.id === value ? "true" : undefined}
              onClick={() => {
                onSelect(host.id);
                setOpen(false);
              }}
              className="flex min-w-0 flex-1 items-center gap-2 rounded-md px-2 py-1.5 text-left text-[13px] enabled:hover:bg-cx-chip disabled:cursor-default"
            >
              <HealthMark health={health} pulsing={pending && health !== "up"} />
              <span className={`min-w-0 truncate ${host.id === value ? "font-semibold" : ""}`}>{name}</span>
              {tag !== undefined && <span className="shrink-0 text-[12px] text-cx-text-3">{tag}</span>}
              {blocked && (
                <Tooltip content={detail || "incompatible"}>
                  <span className="shrink-0 rounded bg-cx-chip px-1 text-[11px] text-cx-orange">incompatible</span>
                </Tooltip>
              )}
              <span className="ml-auto shrink-0 text-[12px] text-cx-text-3">{HEALTH_WORDS[health]}</span>
              {host.id === value && <Check aria-hidden="true" className="size-3.5 shrink-0" />}
            </button>
          );
          return (
            <div role="listitem" key={host.id} data-machine-row={host.id} className="flex flex-col">
              <div className="flex items-center gap-1">
                {blocked ? <Tooltip content={`Can't start chats here: ${detail}. The fix is in Options → Machines.`}>{row}</Tooltip> : row}
                {health !== "up" && (
                  <button
                    type="button"
                    disabled={pending}
                    aria-label={`Connect ${name}`}
                    onClick={() => void connect.connect(host.id)}
                    className="flex h-6 shrink-0 items-center gap-1 rounded-md border border-cx-card-border px-2 text-[12px] enabled:hover:bg-cx-chip disabled:opacity-60"
                  >
                    {pending && <Spinner />}
                    Connect
                  </button>
                )}
              </div>
              {failure !== null && <p className="px-2 pb-1 text-[12px] text-cx-red">{failure}</p>}
            </div>
          );
        })}
      </div>
      <div className="my-1 border-t border-cx-border" />
      <button
        type="button"
        onClick={() => {
          setOpen(false);
          onOpenOptions();
        }}
        className="flex w-full items-center rounded-md px-2 py-1.5 text-left text-[13px] hover:bg-cx-chip"
      >
        Connect a machine…
      </button>
    </Popover>
  );
}
