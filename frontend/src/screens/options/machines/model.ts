// The texts and choices of the Machines tab that do not need a screen: the ways to add a machine,
// a card's agents summary and version tooltip, and the ports never forwarded, per machine.

import type { HostRecord } from "../../../platform/bridge/types";
import { needSignInText, readinessSummary } from "../../../model/agents/readiness";
import { decodeSetupRows } from "../../../model/agents/setup/model";
import { hostLabel } from "../../../platform/connection/labels";
import type { CompatRecord } from "../../../platform/connection/compat";

export type AddMode = "account" | "ssh" | "pairing";

export const ADD_MODE_LABELS: Record<AddMode, string> = { account: "Account", ssh: "Install over SSH", pairing: "Pairing string" };

/** The ways a machine can be added here, in the order offered. */
export function availableAddModes(platform: { inShell: boolean; isShellWindows: boolean }): AddMode[] {
  const modes: AddMode[] = [];
  if (platform.inShell) modes.push("account");
  if (!platform.isShellWindows) modes.push("ssh");
  modes.push("pairing");
  return modes;
}

/** The chosen way when it is offered, else the first one offered. */
export function effectiveAddMode(mode: AddMode | null, available: readonly AddMode[]): AddMode {
  return mode !== null && available.includes(mode) ? mode : (available[0] ?? "pairing");
}

/** The hint beside "Add a machine": the ways offered, in words. */
export function addModeHint(available: readonly AddMode[]): string {
  const account = available.includes("account");
  const ssh = available.includes("ssh");
  if (account && ssh) return "with your account, SSH, or a pairing string";
  if (account) return "with your account or a pairing string";
  if (ssh) return "over SSH, or with a pairing string";
  return "with a pairing string";
}

/** "3 agents", "1 agent · 1 needs sign-in", from the machine's agent rows. */
export function agentsSummaryText(rows: unknown): string {
  const summary = readinessSummary(decodeSetupRows(rows));
  const count = summary.installed === 1 ? "1 agent" : `${summary.installed} agents`;
  return summary.needSignIn > 0 ? `${count} · ${needSignInText(summary.needSignIn)}` : count;
}

/** "gateway 0.2.0" and, below, "this app 0.2.1"; undefined when the gateway reported no version. */
export function versionTooltip(compat: CompatRecord | undefined): string | undefined {
  const gateway = compat?.gateway_version;
  if (typeof gateway !== "string" || gateway.trim() === "") return undefined;
  const expected = compat?.expected_gw_version;
  return `gateway ${gateway}\nthis app ${typeof expected === "string" && expected.trim() !== "" ? expected : "unknown"}`;
}

export type IgnoredRow = { hostId: string; label: string; ports: number[] };

/** One row per machine with ports never to forward, by label; the ports in numeric order. */
export function ignoredPortRows(ignored: Readonly<Record<string, readonly number[]>>, hosts: readonly HostRecord[]): IgnoredRow[] {
  return Object.entries(ignored)
    .filter(([, ports]) => ports.length > 0)
    .map(([hostId, ports]) => ({ hostId, label: hostLabel(hostId, hosts), ports: [...ports].sort((a, b) => a - b) }))
    .sort((a, b) => a.label.localeCompare(b.label));
}

/** The exit line of a failed local update. */
export function exitCodeText(code: number | null): string {
  return code === null ? "(no exit code)" : `(exit ${code})`;
}

/** The notice of a remote machine's failed update. */
export function remoteFailureNotice(targetVersion: string | null): string {
  const target = targetVersion !== null && targetVersion.trim() !== "" ? targetVersion : "the app's version";
  return `Gateway update to ${target} failed — the machine kept its previous version.`;
}
