// The gateway update store as the gateway event handling calls it: only machines saved on this
// device or listed by the account are updated automatically.
//
//   useGatewayEvents(hostsRef, openMachinesSettings, useGatewayUpdateHooks());

import { useMemo } from "react";
import type { GatewayUpdateHooks } from "../../platform/connection/useGatewayEvents";
import { useAccountMachines } from "../machines/account";
import { useSavedGateways } from "../machines/savedGateways";
import { useLatest } from "../../shared/latest";
import { gatewayUpdateHooks } from "./gatewayUpdates";

export function useGatewayUpdateHooks(): GatewayUpdateHooks {
  const saved = useSavedGateways();
  const { machines } = useAccountMachines();
  const managed = useLatest({ saved, machines });
  return useMemo(
    () =>
      gatewayUpdateHooks(
        (host) => managed.current.saved.some((g) => g.id === host) || managed.current.machines.some((m) => m.host_id === host),
      ),
    [managed],
  );
}
