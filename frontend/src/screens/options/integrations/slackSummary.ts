// The texts of the Slack row: which tokens are connected, and which machines send their DMs
// themselves or would need a gateway update for it.

import type { SlackStatus } from "../../../platform/bridge/types";
import type { SlackHostState } from "../../../features/slack";

export type SlackMachine = { id: string; label: string };

const named = (value: unknown) => (typeof value === "string" ? value : "");

/** The sentences about machine DMs, and the labels of the machines that send their own. */
export function machineDmDetail(upMachines: readonly SlackMachine[], states: Record<string, SlackHostState>): { detail: string | null; senders: string[] } {
  const senders = upMachines.filter((m) => {
    const state = states[m.id];
    return state !== undefined && state !== "unsupported" && state.configured;
  });
  const outdated = upMachines.filter((m) => states[m.id] === "unsupported");
  const sentences: string[] = [];
  if (senders.length > 0) {
    sentences.push(`${senders.map((m) => m.label).join(", ")} ${senders.length === 1 ? "sends its" : "send their"} own DMs, even with this device closed.`);
  }
  if (outdated.length > 0) {
    sentences.push(`${outdated.map((m) => m.label).join(", ")} ${outdated.length === 1 ? "needs" : "need"} a gateway update; this device sends those while Kestrane runs.`);
  }
  return { detail: sentences.length > 0 ? sentences.join(" ") : null, senders: senders.map((m) => m.label) };
}

export type SlackRowText = { hint: string; tooltip: string | null; tokens: 0 | 1 | 2 };

/** The hint of a known status. */
export function slackRowText(status: SlackStatus, upMachines: readonly SlackMachine[], states: Record<string, SlackHostState>): SlackRowText {
  const { user, bot } = status;
  if (user !== null && bot !== null) {
    const { detail, senders } = machineDmDetail(upMachines, states);
    const base = `Connected as ${named(user.name)} (${named(user.team_name)})`;
    return { hint: senders.length > 0 ? `${base}. DMs from ${senders.join(", ")}` : base, tooltip: senders.length > 0 ? detail : null, tokens: 2 };
  }
  if (user !== null) return { hint: `Connected as ${named(user.name)} (${named(user.team_name)}). DMs aren't set up.`, tooltip: null, tokens: 1 };
  if (bot !== null) {
    return { hint: `DMs from ${named(bot.name)} (${named(bot.team_name)}). Threads aren't set up.`, tooltip: null, tokens: 1 };
  }
  return { hint: "Not connected", tooltip: null, tokens: 0 };
}
