// The texts the Integrations tab shows for the issue sources: the GitHub status of each machine
// (its `gh`) and the Linear key kept on this device.

import type { LinearStatus } from "../../../platform/bridge/types";
import type { IssueSourceStatus } from "../../../model/issues/model";

export function linearHint(status: LinearStatus): string {
  if (!status.connected) return "Not connected";
  const { user_name: user, org_name: org } = status;
  if (user !== null && org !== null) return `Connected as ${user} (${org})`;
  if (user !== null) return `Connected as ${user}`;
  if (org !== null) return `Connected to ${org}`;
  return "Connected";
}


export type GhMachine = {
  label: string;
  /** Undefined until the first answer. */
  status: IssueSourceStatus | undefined;
  error: string | null;
};

const ready = (m: GhMachine) => m.status?.cli === "ready";

function ghState(m: GhMachine): string {
  if (m.status === undefined) return m.error === null ? "checking…" : "couldn't check";
  if (m.status.cli === "ready") return m.status.login === null ? "signed in" : `signed in as ${m.status.login}`;
  return m.status.cli === "missing" ? "gh not installed" : "gh not signed in";
}

/** The GitHub row: its hint, the tooltip listing every machine, and whether all are signed in. */
export function githubSummary(machines: readonly GhMachine[]): { hint: string; tooltip: string | null; allReady: boolean } {
  if (machines.length === 0) return { hint: "No machine connected", tooltip: null, allReady: false };
  const lines = machines.map((m) => `${m.label}: ${ghState(m)}`);
  const tooltip = lines.join("\n");
  if (machines.some((m) => m.status === undefined && m.error === null)) return { hint: "Checking gh…", tooltip, allReady: false };
  if (machines.every(ready)) {
    const logins = [...new Set(machines.flatMap((m) => (m.status?.login == null ? [] : [m.status.login])))];
    const who = logins.length > 0 ? `Signed in as ${logins.join(", ")}` : "Signed in";
    return { hint: machines.length > 1 ? `${who} on ${machines.length} machines` : who, tooltip, allReady: true };
  }
  return { hint: lines.join(" · "), tooltip, allReady: false };
}

/** A machine's line in the GitHub dialog, without the re-check error. */
export function ghDialogHint(status: IssueSourceStatus): string {
  const base =
    status.cli === "ready"
      ? status.login === null
        ? "Signed in"
        : `Signed in as ${status.login}`
      : status.cli === "missing"
        ? "gh isn't installed"
        : "gh isn't signed in";
  const detail = status.detail?.trim() ?? "";
  const adds = status.cli !== "ready" && detail !== "" && !detail.startsWith("gh isn't signed in") && !detail.startsWith("gh isn't installed");
  return adds ? `${base}. ${detail}` : base;
}
