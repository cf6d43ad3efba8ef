// What the Options screen hands to the content of its tabs. Every tab gets the same base; a tab
// that needs more declares its own props beside its component and the screen passes them.

import type { HostRecord, UpdateFailureReport } from "../../platform/bridge/types";
import type { CompatRecord } from "../../platform/connection/compat";
import type { ConnectionRecord } from "../../platform/connection/store";
import type { SavedGateway } from "../machines/savedGateways";

export type OptionsTabId =
  | "general"
  | "notifications"
  | "sandboxes"
  | "agents"
  | "collaboration"
  | "skills"
  | "integrations"
  | "account";

export type OptionsTabProps = {
  hosts: readonly HostRecord[];
  savedGateways: readonly SavedGateway[];
  hostConn: Record<string, ConnectionRecord>;
  hostCompat: Record<string, CompatRecord>;
  /** Connects a machine of the host list (a p2p host by its pairing, the local one by its socket). */
  connectSandbox: (hostId: string) => Promise<void>;
  connectGateway: (gateway: SavedGateway) => void;
  /** The saved machines changed (added, renamed, forgotten): the host list is read again. */
  onSavedMachinesChanged: () => void;
  /** Runs the setup wizard again for one machine. */
  onRunSetup: (hostId: string) => void;
  /** "Agents →" on a machine card: the Agents tab, scrolled to that machine's card. */
  onOpenAgents: (hostId: string) => void;
  /** The last failed update of this computer's gateway, and how to dismiss it. */
  localUpdateFailure: UpdateFailureReport | null;
  dismissLocalUpdateFailure: () => void;
};
