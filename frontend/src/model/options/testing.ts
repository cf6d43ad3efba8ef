// What the tests of the Options tabs hand a tab: every action a no-op, no machine unless given.

import type { OptionsTabProps } from "./types";

export function tabProps(over: Partial<OptionsTabProps> = {}): OptionsTabProps {
  return {
    hosts: [],
    savedGateways: [],
    hostConn: {},
    hostCompat: {},
    connectSandbox: async () => {},
    connectGateway: () => {},
    onSavedMachinesChanged: () => {},
    onRunSetup: () => {},
    onOpenAgents: () => {},
    localUpdateFailure: null,
    dismissLocalUpdateFailure: () => {},
    ...over,
  };
}
