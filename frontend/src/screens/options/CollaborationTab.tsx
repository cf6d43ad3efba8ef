// The Collaboration tab: how agents on one machine may start and message other agents, and which
// other machines they may reach.

import { CollaborationPanel } from "./machines/CollaborationPanel";
import type { OptionsTabProps } from "../../model/options/types";

export function CollaborationTab({ hosts, hostConn }: OptionsTabProps) {
  return <CollaborationPanel hosts={hosts} hostConn={hostConn} />;
}
