// The root component: mounts the hooks that live for the page's whole life, holds the navigation,
// and draws the shell of the layout. Screens arrive with their own modules; until then the main
// column stays empty.

import { useQuery } from "@tanstack/react-query";
import { useCallback, useEffect, useRef } from "react";
import { onAccountChanged } from "../bridge/events";
import { inShell } from "../bridge/ipc";
import type { HostRecord } from "../bridge/types";
import { useGatewayEvents } from "../connection/useGatewayEvents";
import { hostListQuery } from "../gateway/queries";
import { pendingTerminalInput } from "../nav/terminalInput";
import { useNavigation } from "../nav/useNavigation";
import { useStore } from "../state/store";
import { clearAccountMachineOpened, sidebarStore, sidebarWidthStore } from "../storage/stores";
import { useNarrow } from "../ui/media";
import { Toaster } from "../ui/toast";
import { MachineList } from "./MachineList";
import { useForeground } from "./useForeground";

// The bird of the page icon (scripts/make-favicon.mjs), on the same 32-unit square.
const BIRD =
  "M16 4.8 17.4 6.6 18.2 9 21.5 9.3 25.5 10.2 29 12.2 31.2 15 26.5 14.3 22.5 15.1 18.7 16.9 " +
  "18.3 22 19.8 27.2 16 28 12.2 27.2 13.7 22 13.3 16.9 9.5 15.1 5.5 14.3 0.8 15 3 12.2 6.5 10.2 " +
  "10.5 9.3 13.8 9 14.6 6.6Z";

const NO_HOSTS: HostRecord[] = [];

export function Root() {
  useForeground();
  const nav = useNavigation();
  const { navigate, openOptions, view } = nav;

  const { data: hosts = NO_HOSTS } = useQuery({ ...hostListQuery(), enabled: inShell });
  const hostsRef = useRef<readonly HostRecord[]>(hosts);
  hostsRef.current = hosts;

  const openMachinesSettings = useCallback(() => openOptions("sandboxes"), [openOptions]);
  useGatewayEvents(hostsRef, openMachinesSettings);

  // Text queued for a machine's terminal opens that terminal.
  useEffect(
    () =>
      pendingTerminalInput.subscribe((state, previous) => {
        if (state.requested !== null && state.requested !== previous.requested) {
          navigate({ kind: "terminal", hostId: state.requested.hostId });
        }
      }),
    [navigate],
  );

  // Which account machine was opened belongs to the account that is gone.
  useEffect(
    () =>
      onAccountChanged((status) => {
        if (status.state === "signed_out") clearAccountMachineOpened();
      }),
    [],
  );

  const sidebarOpen = useStore(sidebarStore, (s) => s.open);
  const sidebarWidth = useStore(sidebarWidthStore, (s) => s.width);
  const narrow = useNarrow();

  return (
    <div className="cx-app-shell flex bg-cx-canvas text-cx-text">
      {sidebarOpen && (
        <aside
          aria-label="Sidebar"
          className="flex shrink-0 flex-col border-r border-cx-border-soft bg-cx-sidebar max-sm:fixed max-sm:inset-y-0 max-sm:left-0 max-sm:z-30"
          style={{ width: narrow ? "min(85vw, 320px)" : sidebarWidth }}
        >
          <header className="flex h-11 items-center gap-2 px-4">
            <svg viewBox="0 0 32 32" aria-hidden="true" className="size-5 text-cx-orange">
              <path d={BIRD} fill="currentColor" />
            </svg>
            <span className="text-[14px] font-semibold tracking-tight">Kestrane</span>
          </header>
          <MachineList hosts={hosts} />
        </aside>
      )}
      <main className="flex min-w-0 flex-1 flex-col" data-view={view.kind} />
      <Toaster />
    </div>
  );
}
