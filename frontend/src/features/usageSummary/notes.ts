// The lines under the usage summary that say what its figures leave out: machines without an
// answer, answers kept from an earlier fetch, and agents in use that report no usage.

import { errorText, isMethodNotFound } from "../../platform/bridge/errors";
import { timeAgo } from "../../shared/time/words";

export type HostSummaryState = {
  label: string;
  connected: boolean;
  hasAnswer: boolean;
  /** The last fetch's failure, kept while an earlier answer stands. */
  error: unknown;
  fetchedAtMs: number;
};

function reason(host: HostSummaryState): string {
  if (!host.connected) return "offline";
  if (isMethodNotFound(host.error)) return "its gateway predates usage history — update it";
  return errorText(host.error);
}

export function summaryNotes(input: {
  hosts: readonly HostSummaryState[];
  /** Agent ids of the chats on machines with an answer. */
  agentsInUse: readonly string[];
  covered: ReadonlySet<string>;
  agentName: (id: string) => string;
  now: number;
}): string[] {
  const notes: string[] = [];
  for (const host of input.hosts) {
    const failed = host.error != null;
    if (!host.hasAnswer) {
      if (host.connected && !failed) continue;
      notes.push(`Not included: ${host.label} — ${reason(host)}.`);
    } else if (!host.connected || failed) {
      notes.push(`${host.label} — ${reason(host)}; counted as of ${timeAgo(host.fetchedAtMs, input.now)}.`);
    }
  }
  const missing = [...new Set(input.agentsInUse)].filter((id) => id !== "" && !input.covered.has(id));
  if (missing.length > 0) {
    const names = missing.map(input.agentName).join(", ");
    notes.push(`Not counted: ${names} — ${missing.length === 1 ? "it doesn't" : "they don't"} report token usage to the gateway.`);
  }
  return notes;
}
