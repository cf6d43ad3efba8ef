// Applies the native client's connection events to the connection store and raises the notices
// that go with them: a machine whose gateway blocks its chats, a failed local gateway update, the
// outcome of an automatic remote update.

import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { accountRefresh, lastGatewayUpdateFailure } from "../bridge/commands";
import { inShell } from "../bridge/ipc";
import type { HostRecord, UpdateFailureReport } from "../bridge/types";
import { decodeGatewayEvent, dropConcerns, subscribeGatewayEvents } from "../gateway/events";
import { refreshAgentQueries } from "../gateway/queries";
import { useStore } from "../../shared/store";
import { dismissToast, toast, toastSticky } from "../toast";
import { isBlocked, updateFailureText, versionsText, type CompatRecord } from "./compat";
import { useLatest } from "../../shared/latest";
import { hostLabel } from "./labels";
import { bumpUnblock, connectionStore, setCompat, updateConnection } from "./store";

/** How the gateway update store of a machine joins in; absent until that store exists. */
export type GatewayUpdateHooks = {
  /** Saved machines and the account's machines are checked for updates; others are not. */
  isManagedMachine(host: string): boolean;
  checkRemoteUpdate(host: string, compat: CompatRecord): Promise<{ ok: true; version: string } | { ok: false; message?: string } | undefined>;
  resetUpdateHints(host: string): void;
  onPushProgress(host: string, progress: { sent: number; total: number; version: string }): void;
};

export type FleetFocus = { hostId: string; agents: boolean; nonce: number };

export const MISSED_UPDATES = "Some live updates were missed; chats and lists were loaded again.";

const ACCOUNT_REFRESH_EVERY_MS = 120_000;
let lastAccountRefreshAt = -Infinity;

/** A connection error that is not about signing in may mean the account's session changed. */
function refreshAccountSoon(): void {
  const now = Date.now();
  if (now - lastAccountRefreshAt < ACCOUNT_REFRESH_EVERY_MS) return;
  lastAccountRefreshAt = now;
  accountRefresh().catch(() => {});
}

// A connection error is shown in the chat's offline line; a longer one is cut there.
const CONNECT_ERROR_CHARS = 500;

export function useGatewayEvents(
  hostsRef: RefObject<readonly HostRecord[]>,
  openMachinesSettings: () => void,
  updates?: GatewayUpdateHooks,
) {
  const client = useQueryClient();
  const hostConn = useStore(connectionStore, (s) => s.conn);
  const hostCompat = useStore(connectionStore, (s) => s.compat);
  const unblockCount = useStore(connectionStore, (s) => s.unblockCount);
  const [localUpdateFailure, setLocalUpdateFailure] = useState<UpdateFailureReport | null>(null);
  const [fleetFocus, setFleetFocus] = useState<FleetFocus | null>(null);

  const latest = useLatest({ openMachinesSettings, updates });
  const focusNonce = useRef(0);

  const focusFleetCard = useCallback((hostId: string, agents = false) => {
    focusNonce.current += 1;
    setFleetFocus({ hostId, agents, nonce: focusNonce.current });
    latest.current.openMachinesSettings();
  }, [latest]);
  const clearFleetFocus = useCallback(() => setFleetFocus(null), []);
  const dismissLocalUpdateFailure = useCallback(() => {
    setLocalUpdateFailure(null);
    dismissToast("gateway-update-failed");
  }, []);

  useEffect(() => {
    const blockedNoted = new Set<string>();
    const checked = new Set<string>();
    const labelOf = (host: string) => hostLabel(host, hostsRef.current ?? []);

    const localFailure = (report: UpdateFailureReport) => {
      setLocalUpdateFailure((previous) => (previous !== null && previous.at_ms > report.at_ms ? previous : report));
      toastSticky("gateway-update-failed", updateFailureText(report), {
        label: "Details",
        onClick: () => focusFleetCard("local"),
      });
    };

    const checkForUpdate = (host: string, compat: CompatRecord) => {
      const hooks = latest.current.updates;
      if (hooks === undefined || host === "local" || checked.has(host) || !hooks.isManagedMachine(host)) return;
      checked.add(host);
      hooks.checkRemoteUpdate(host, compat).then(
        (outcome) => {
          if (outcome === undefined) return;
          const label = labelOf(host);
          if (outcome.ok) {
            dismissToast(`gateway-update-failed:${host}`);
            toast(`${label}: gateway updated to ${outcome.version}`);
          } else {
            const reason = outcome.message ? ` — ${outcome.message}` : "";
            toastSticky(`gateway-update-failed:${host}`, `${label}: gateway update failed${reason}`, {
              label: "Details",
              onClick: () => focusFleetCard(host),
            });
          }
        },
        () => {},
      );
    };

    const noteBlocked = (host: string, compat: CompatRecord) => {
      if (isBlocked(compat)) {
        if (blockedNoted.has(host)) return;
        blockedNoted.add(host);
        toastSticky(
          `compat-blocked:${host}`,
          `${labelOf(host)} is incompatible with this app (${versionsText(compat)}). Chats on it are blocked.`,
          { label: "Fix", onClick: () => latest.current.openMachinesSettings() },
        );
      } else if (blockedNoted.delete(host)) {
        dismissToast(`compat-blocked:${host}`);
        bumpUnblock(host);
      }
    };

    const stop = subscribeGatewayEvents((item) => {
      const event = decodeGatewayEvent(item);
      if (event === undefined) return;
      const host = event.hostId;
      switch (event.method) {
        case "gateway.connected":
          updateConnection(host, () => ({ connected: true, healthy: true }));
          refreshAgentQueries(client, host);
          break;
        case "gateway.health":
          updateConnection(host, (previous) => ({ connected: previous?.connected ?? false, healthy: event.healthy }));
          break;
        case "gateway.connection_error":
          updateConnection(host, (previous) => ({
            connected: false,
            healthy: previous?.healthy ?? true,
            needsSignIn: event.needsSignIn,
            ...(event.message.trim() !== "" ? { error: event.message.trim().slice(0, CONNECT_ERROR_CHARS) } : {}),
          }));
          latest.current.updates?.resetUpdateHints(host);
          checked.delete(host);
          if (!event.needsSignIn) refreshAccountSoon();
          break;
        case "gateway.compat":
          setCompat(host, event.compat);
          checkForUpdate(host, event.compat);
          noteBlocked(host, event.compat);
          break;
        case "gateway.update_failed":
          localFailure(event.failure);
          break;
        case "gateway.push_progress":
          latest.current.updates?.onPushProgress(host, { sent: event.sent, total: event.total, version: event.version });
          break;
        case "gateway.events_dropped":
          // What the dropped events would have changed is read again: every shown list of the
          // machines concerned (open chats attach again on their own).
          void client.invalidateQueries({ predicate: (query) => typeof query.queryKey[1] === "string" && dropConcerns(event, query.queryKey[1]) });
          toast(MISSED_UPDATES, undefined, { id: "events-dropped" });
          break;
      }
    });

    let live = true;
    if (inShell) {
      lastGatewayUpdateFailure().then(
        (report) => {
          if (live && report !== null) localFailure(report);
        },
        () => {},
      );
    }
    return () => {
      live = false;
      stop();
    };
  }, [client, hostsRef, focusFleetCard, latest]);

  return {
    hostConn,
    hostCompat,
    unblockCount,
    localUpdateFailure,
    dismissLocalUpdateFailure,
    fleetFocus,
    clearFleetFocus,
    focusFleetCard,
  };
}
