// The page's one list of machines: this computer's gateway from the native host list, the
// machines paired on this page, and the machines of the user's account; and the automatic
// connecting of every one of them, once per page load.
//
//   const { hosts, hostsRef, connectGateway } = useHosts();

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { hostConnect } from "../../platform/bridge/commands";
import { inShell } from "../../platform/bridge/ipc";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import type { AccountMachine, HostRecord } from "../../platform/bridge/types";
import { settleUnheard } from "../../platform/connection/store";
import { hostListQuery } from "../../platform/gateway/queries";
import { readCachedHosts, writeCachedHosts } from "../../platform/storage/hostsCache";
import { useAccountMachines, useAccountStatus } from "./account";
import { connectPeerHost, useSavedGateways, type SavedGateway } from "./savedGateways";

const HOSTS_EVERY_MS = 5000;

/** The merged list: native hosts, then saved machines, then account machines (this computer left out). */
export function mergeHosts(
  native: readonly HostRecord[],
  saved: readonly SavedGateway[],
  machines: readonly AccountMachine[],
  localEndpointId: string | null,
): HostRecord[] {
  const out: HostRecord[] = [...native];
  const listed = new Set(out.map((h) => h.id));
  for (const gateway of saved) {
    if (listed.has(gateway.id)) continue;
    listed.add(gateway.id);
    out.push({ id: gateway.id, alias: gateway.addr, label: gateway.label, kind: "p2p" });
  }
  for (const machine of machines) {
    if (machine.id === localEndpointId || listed.has(machine.host_id)) continue;
    listed.add(machine.host_id);
    out.push({ id: machine.host_id, alias: machine.id, label: machine.label, kind: "p2p" });
  }
  return out;
}

export function sameHosts(a: readonly HostRecord[], b: readonly HostRecord[]): boolean {
  return (
    a.length === b.length &&
    a.every((h, i) => {
      const o = b[i] as HostRecord;
      return h.id === o.id && h.alias === o.alias && h.label === o.label && h.kind === o.kind;
    })
  );
}

// Hosts already tried in this page load.
const tried = new Set<string>();

/** For tests: forgets which hosts were tried. */
export function resetTriedHosts(): void {
  tried.clear();
}

export type HostsView = {
  hosts: HostRecord[];
  hostsRef: RefObject<HostRecord[]>;
  savedGateways: SavedGateway[];
  refreshRegistry: () => void;
  connectGateway: (gateway: SavedGateway) => void;
  connectSandbox: (hostId: string) => Promise<void>;
};

export function useHosts(): HostsView {
  const client = useQueryClient();
  const nativeEnabled = inShell && !isPhoneOrTablet;
  const [cached] = useState(readCachedHosts);
  const [answered, setAnswered] = useState(false);
  const query = useQuery({
    ...hostListQuery(),
    enabled: nativeEnabled,
    initialData: () => cached.filter((h) => h.kind !== "p2p"),
    // Dated 0, so that the real list is asked for at once.
    initialDataUpdatedAt: 0,
    refetchInterval: HOSTS_EVERY_MS,
    refetchIntervalInBackground: true,
    // Until the native side has answered, every refetch redraws; afterwards only a change does.
    notifyOnChangeProps: answered ? ["data"] : undefined,
  });
  const nowAnswered = query.dataUpdatedAt > 0;
  useEffect(() => {
    if (nowAnswered) setAnswered(true);
  }, [nowAnswered]);

  const native = query.data;
  const saved = useSavedGateways();
  const { status, error: statusError } = useAccountStatus();
  const account = useAccountMachines();

  // Until every source has answered, machines known from the last run stay listed: an account
  // machine that is not yet fetched must not be dropped (and its cached chats pruned with it).
  const settled =
    !inShell ||
    ((!nativeEnabled || answered) &&
      (status !== undefined || statusError != null) &&
      (!account.signedIn || account.loaded));

  const merged = useMemo(() => {
    const list = mergeHosts(native, saved, account.machines, account.localEndpointId);
    if (settled) return list;
    const ids = new Set(list.map((h) => h.id));
    return [...list, ...cached.filter((h) => !ids.has(h.id))];
  }, [native, saved, account.machines, account.localEndpointId, settled, cached]);

  const [hosts, setHosts] = useState<HostRecord[]>(cached);
  const hostsRef = useRef<HostRecord[]>(hosts);
  useEffect(() => {
    if (sameHosts(merged, hostsRef.current)) return;
    hostsRef.current = merged;
    setHosts(merged);
    writeCachedHosts(merged);
  }, [merged]);

  // Automatic connecting: each host once per page load; a failure is the native side's to report.
  // Each host is tried once (`tried`), so a run for a list that changed only in identity is harmless.
  // A machine shows "connecting" until its first attempt ends; one that is not tried, or whose try
  // fails before the native side reports anything, shows offline.
  useEffect(() => {
    if (!inShell) {
      for (const host of merged) settleUnheard(host.id);
      return;
    }
    const savedSet = new Set(saved.map((g) => g.id));
    const accountSet = new Set(account.machines.map((m) => m.host_id));
    for (const id of [...tried]) {
      if (id.startsWith("p2p:") && !savedSet.has(id) && !accountSet.has(id)) tried.delete(id);
    }
    const attempt = (id: string, connect: (id: string) => Promise<unknown>) => {
      if (tried.has(id)) return;
      tried.add(id);
      connect(id).catch(() => settleUnheard(id));
    };
    if (answered) for (const host of native) attempt(host.id, hostConnect);
    for (const gateway of saved) attempt(gateway.id, connectPeerHost);
    for (const machine of account.machines) {
      if (machine.online && machine.id !== account.localEndpointId) attempt(machine.host_id, connectPeerHost);
      else if (!tried.has(machine.host_id) && !savedSet.has(machine.host_id)) settleUnheard(machine.host_id);
    }
  }, [answered, native, saved, account.machines, account.localEndpointId, merged]);

  const refreshRegistry = useCallback(() => void client.refetchQueries({ queryKey: hostListQuery().queryKey }), [client]);
  const connectGateway = useCallback((gateway: SavedGateway) => {
    tried.add(gateway.id);
    connectPeerHost(gateway.id).catch(() => {});
  }, []);
  const connectSandbox = useCallback(async (hostId: string) => {
    const isPeer = hostId.startsWith("p2p:");
    if (isPeer && !hostsRef.current.some((h) => h.id === hostId)) throw new Error(`No saved machine found for ${hostId}`);
    tried.add(hostId);
    await (isPeer ? connectPeerHost(hostId) : hostConnect(hostId));
  }, []);

  return { hosts, hostsRef, savedGateways: saved, refreshRegistry, connectGateway, connectSandbox };
}
