// The page-wide side of port forwarding, mounted once by the root: tells the forwarder which machines
// it may forward from, keeps one poller per connected compatible machine, runs the runtime's timers,
// and announces each automatic forward with a toast.

import { useEffect, useMemo } from "react";
import { inShell } from "../../platform/bridge/ipc";
import { openLink } from "../../platform/bridge/links";
import type { HostRecord, NetMachine } from "../../platform/bridge/types";
import { isBlocked } from "../../platform/connection/compat";
import { machineLabel } from "../../platform/connection/labels";
import { connectionStore, isConnected, type ConnectionState } from "../../platform/connection/store";
import { useAccountMachines } from "../../model/machines/account";
import { machineNames } from "../../model/machines/names";
import { flushPendingPairings, savedGateways, useSavedGateways } from "../../model/machines/savedGateways";
import { toast } from "../../platform/toast";
import { portsRuntime, type AutoForwarded, type Polled, type PortsRuntime } from "./runtime";

/** Every saved gateway under its machine name, then the account's other machines under their labels. */
export function forwarderMachines(saved: readonly { id: string; label: string }[], account: readonly { host_id: string; label: string }[]): NetMachine[] {
  const out = machineNames(saved);
  const listed = new Set(out.map((m) => m.host_id));
  for (const m of account) {
    if (listed.has(m.host_id)) continue;
    listed.add(m.host_id);
    out.push({ host_id: m.host_id, name: m.label });
  }
  return out;
}

/** The machines to poll: connected and compatible ones, forwarded when the forwarder knows them. */
export function polledHosts(hosts: readonly HostRecord[], connection: Pick<ConnectionState, "conn" | "compat">, forwarder: ReadonlySet<string>): Polled[] {
  return hosts
    .filter((h) => isConnected(connection.conn[h.id]) && !isBlocked(connection.compat[h.id]))
    .map((h) => ({ hostId: h.id, mode: forwarder.has(h.id) ? "forward" : "direct" }));
}

export function autoForwardText({ forward, port }: AutoForwarded, machineLabel: string): string {
  const what = port !== null ? (port.command !== "" ? port.command : port.process) : "";
  return `localhost:${forward.local} → ${machineLabel}${what !== "" ? ` · ${what}` : ""}`;
}

export function usePortForwarding(hosts: readonly HostRecord[], runtime: PortsRuntime = portsRuntime, enabled: boolean = inShell): void {
  const saved = useSavedGateways();
  const account = useAccountMachines();
  const machines = useMemo(() => forwarderMachines(saved, account.machines), [saved, account.machines]);
  const signature = JSON.stringify(machines);

  useEffect(() => {
    if (!enabled) return;
    return runtime.start();
  }, [enabled, runtime]);

  useEffect(() => {
    if (!enabled) return;
    let live = true;
    void (async () => {
      // The forwarder finds a machine's pairing in the native store, so pending pairings go first.
      await flushPendingPairings().catch(() => {});
      if (live) await runtime.setMachines(JSON.parse(signature) as NetMachine[]);
    })();
    return () => {
      live = false;
    };
  }, [enabled, runtime, signature]);

  useEffect(() => {
    if (!enabled) return;
    const forwarder = new Set(machines.map((m) => m.host_id));
    const apply = (state: ConnectionState) => runtime.setPolled(polledHosts(hosts, state, forwarder));
    apply(connectionStore.getState());
    return connectionStore.subscribe(apply);
  }, [enabled, runtime, hosts, machines]);

  useEffect(() => {
    if (!enabled) return;
    return runtime.onAutoForwarded((event) => {
      const hostId = event.forward.hostId;
      const label = machineLabel(savedGateways().find((g) => g.id === hostId)?.label ?? "", undefined, hostId);
      const url = `http://localhost:${event.forward.local}`;
      toast(autoForwardText(event, label), { label: "Open", onClick: () => void openLink(url) });
    });
  }, [enabled, runtime]);
}
