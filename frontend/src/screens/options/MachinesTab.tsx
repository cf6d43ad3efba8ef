// The Machines tab: a card per machine the app knows, the way to add one, and the settings for
// forwarding agents' ports to this computer. The screen keeps what must survive a tab switch
// (armed removals, the add form) through `useMachinesTabState`.
//
//   const machines = useMachinesTabState(hosts);
//   <MachinesTab {...tabProps} state={machines} />

import { useCallback, useEffect, useMemo, useState } from "react";
import { inShell } from "../../platform/bridge/ipc";
import { isShellWindows } from "../../platform/bridge/platform";
import type { HostRecord } from "../../platform/bridge/types";
import { useMachineConnect } from "../../features/machinePicker";
import { useNarrow } from "../../ui/controls/media";
import { SettingsSection } from "../../ui/controls/Settings";
import { AddMachinePanel } from "./machines/AddMachinePanel";
import { LocalhostPorts } from "./machines/LocalhostPorts";
import { MachineCard } from "./machines/MachineCard";
import { availableAddModes, effectiveAddMode, type AddMode } from "./machines/model";
import type { OptionsTabProps } from "../../model/options/types";

export type MachinesTabState = {
  confirmRemove: Readonly<Record<string, boolean>>;
  setConfirmRemove: (hostId: string, armed: boolean) => void;
  addOpen: boolean;
  addMode: AddMode;
  availableModes: readonly AddMode[];
  openAdd: () => void;
  closeAdd: () => void;
  setAddMode: (mode: AddMode) => void;
};

const AVAILABLE = availableAddModes({ inShell, isShellWindows });

/** What the tab keeps across tab switches; armed removals of machines no longer listed are dropped. */
export function useMachinesTabState(hosts: readonly HostRecord[], available: readonly AddMode[] = AVAILABLE): MachinesTabState {
  const [armed, setArmed] = useState<Record<string, boolean>>({});
  const [addOpen, setAddOpen] = useState(false);
  const [mode, setMode] = useState<AddMode | null>(null);

  const listed = useMemo(() => new Set(hosts.map((h) => h.id)), [hosts]);
  useEffect(() => {
    setArmed((previous) => {
      const stale = Object.keys(previous).filter((id) => !listed.has(id));
      if (stale.length === 0) return previous;
      const next = { ...previous };
      for (const id of stale) delete next[id];
      return next;
    });
  }, [listed]);
  const confirmRemove = useMemo(() => {
    const out: Record<string, boolean> = {};
    for (const [id, on] of Object.entries(armed)) if (on && listed.has(id)) out[id] = true;
    return out;
  }, [armed, listed]);

  const setConfirmRemove = useCallback((hostId: string, on: boolean) => {
    setArmed((previous) => {
      if ((previous[hostId] === true) === on) return previous;
      const next = { ...previous };
      if (on) next[hostId] = true;
      else delete next[hostId];
      return next;
    });
  }, []);
  const openAdd = useCallback(() => setAddOpen(true), []);
  const closeAdd = useCallback(() => setAddOpen(false), []);
  return {
    confirmRemove,
    setConfirmRemove,
    addOpen,
    addMode: effectiveAddMode(mode, available),
    availableModes: available,
    openAdd,
    closeAdd,
    setAddMode: setMode,
  };
}

export type MachinesTabProps = OptionsTabProps & { state: MachinesTabState };

export function MachinesTab(props: MachinesTabProps) {
  const { hosts, state, connectSandbox } = props;
  const narrow = useNarrow();
  const connect = useMachineConnect(connectSandbox);
  return (
    <>
      <SettingsSection title="Machines" subtitle={narrow ? undefined : "The machines Kestrane runs chats on."}>
        {hosts.length === 0 ? (
          <p className="py-2 text-[13px] text-cx-text-3">No machines yet.</p>
        ) : (
          <div className="flex flex-col gap-2">
            {hosts.map((host) => (
              <MachineCard
                key={host.id}
                host={host}
                tab={props}
                armed={state.confirmRemove[host.id] === true}
                setArmed={(on) => state.setConfirmRemove(host.id, on)}
                connect={connect}
              />
            ))}
          </div>
        )}
        <div className="mt-3">
          <AddMachinePanel
            state={state}
            connectGateway={props.connectGateway}
            onSavedMachinesChanged={props.onSavedMachinesChanged}
          />
        </div>
      </SettingsSection>
      <LocalhostPorts hosts={hosts} />
    </>
  );
}
