// Which screen a phone or tablet shows while it has no machine: the list of machines there is the
// account's, so it depends on the sign-in.

import type { AccountStatus } from "../../platform/bridge/types";

export type MachinesEmptyState = "pairing" | "sign-in" | "loading" | "machines";

export function machinesEmptyState(input: {
  phoneOrTablet: boolean;
  inShell: boolean;
  hasSavedGateway: boolean;
  status: AccountStatus | undefined;
  statusFailed: boolean;
  accountMachineOpened: boolean;
}): MachinesEmptyState | undefined {
  if (!input.phoneOrTablet || input.hasSavedGateway) return undefined;
  if (!input.inShell) return "pairing";
  if (input.status === undefined) {
    if (input.statusFailed) return "sign-in";
    return input.accountMachineOpened ? undefined : "loading";
  }
  if (input.status.state === "signed_in") return input.accountMachineOpened ? undefined : "machines";
  // Signed out, or in the middle of signing in: the sign-in screen shows the code.
  return "sign-in";
}
