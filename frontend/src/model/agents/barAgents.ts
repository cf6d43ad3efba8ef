// Which agents the status bar shows, on which machine, in which order, and what their usage
// answers say: the windows that have data, whether the answer is stale, and the words for it.

import type { VozozorRow } from "./readiness";
import { errorText } from "../../platform/bridge/errors";
import { isBlocked, type CompatRecord } from "../../platform/connection/compat";
import { isUp, type ConnectionRecord } from "../../platform/connection/store";
import type { AgentInfo } from "../../platform/gateway/types";
import { isObject } from "../../shared/fields";
import { resetIn } from "../../shared/time/words";
import type { StatusBarAgents } from "../../platform/storage/settings";
import { USAGE_WINDOWS, usageWindow, type UsageKey } from "../attention/marks";

export type BarAgent = { id: string; info: AgentInfo; hostId: string; lastUsedMs: number; live: boolean };

export type BarRow = { hostId: string; agent_info: { id?: unknown; display_name?: unknown } | null; lastPromptMs: number; pending?: boolean };

type Lookup<T> = ReadonlyMap<string, readonly T[]>;

const MINUTE = 60_000;
/** An answer older than this counts as stale, when something explains why it was not renewed. */
export const STALE_AFTER_MS = 30 * MINUTE;
export const USAGE_REFETCH_MS = 5 * MINUTE;

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

/** The status entries of a `vozozor.status` answer that name an agent; anything else is dropped. */
export function statusRowsOf(data: unknown): VozozorRow[] {
  if (!Array.isArray(data)) return [];
  const rows: VozozorRow[] = [];
  for (const entry of data) {
    if (!isObject(entry) || typeof entry.vozozor !== "string" || entry.vozozor === "") continue;
    rows.push({
      ...entry,
      vozozor: entry.vozozor,
      label: text(entry.label) ?? "",
      installed: entry.installed === true,
      auth: text(entry.auth) ?? "",
      undetermined: entry.undetermined === true,
    });
  }
  return rows;
}

/** The agent descriptors of an `agents.list` answer that carry an id. */
export function agentInfosOf(data: unknown): AgentInfo[] {
  if (!isObject(data) || !Array.isArray(data.agents)) return [];
  const out: AgentInfo[] = [];
  for (const entry of data.agents) {
    if (!isObject(entry) || typeof entry.id !== "string" || entry.id === "") continue;
    const name = text(entry.display_name);
    out.push({ ...entry, id: entry.id, ...(name === null ? { display_name: undefined } : { display_name: name }) });
  }
  return out;
}

const installed = (row: VozozorRow) => row.installed === true && row.undetermined !== true;

const agentIdOfRow = (row: BarRow): string => {
  const id = row.agent_info?.id;
  return typeof id === "string" ? id : "";
};

const nameOf = (agent: BarAgent) => (agent.info.display_name !== undefined && agent.info.display_name !== "" ? agent.info.display_name : agent.id);

/** One agent per installed agent id, on the machine whose usage the bar shows. */
export function pickBarAgents(
  rows: readonly BarRow[],
  conn: Record<string, ConnectionRecord>,
  compat: Record<string, CompatRecord>,
  statusByHost: Lookup<VozozorRow>,
  agentsByHost: Lookup<AgentInfo>,
): BarAgent[] {
  const lastUsed = new Map<string, { hostId: string; at: number }>();
  for (const row of rows) {
    const id = agentIdOfRow(row);
    if (id === "" || row.pending === true) continue;
    const seen = lastUsed.get(id);
    if (seen === undefined || row.lastPromptMs > seen.at) lastUsed.set(id, { hostId: row.hostId, at: row.lastPromptMs });
  }

  const kept = new Map<string, { hostId: string; up: boolean; entry: VozozorRow }>();
  for (const [hostId, entries] of statusByHost) {
    if (isBlocked(compat[hostId])) continue;
    const up = isUp(conn[hostId]);
    for (const entry of entries) {
      if (!installed(entry)) continue;
      const id = entry.vozozor;
      const current = kept.get(id);
      const usedHere = lastUsed.get(id)?.hostId;
      const better =
        current === undefined ||
        (up && !current.up) ||
        (up === current.up && hostId === usedHere && current.hostId !== usedHere);
      if (better) kept.set(id, { hostId, up, entry });
    }
  }

  const agents: BarAgent[] = [];
  for (const [id, { hostId, up, entry }] of kept) {
    const listed = agentsByHost.get(hostId)?.find((a) => a.id === id);
    const info: AgentInfo = listed ?? { id, display_name: entry.label !== "" ? entry.label : id, subscription_url: text(entry.subscription_url) };
    agents.push({ id, info, hostId, lastUsedMs: lastUsed.get(id)?.at ?? 0, live: up });
  }
  return agents.sort((a, b) => b.lastUsedMs - a.lastUsedMs || nameOf(a).localeCompare(nameOf(b)));
}

/** The ids named in `order` first, in that order; then the rest by label, then by id. */
export function orderAgents<T extends { id: string; label: string }>(items: readonly T[], order: readonly string[]): T[] {
  const byId = new Map(items.map((item) => [item.id, item]));
  const first: T[] = [];
  const placed = new Set<string>();
  for (const id of order) {
    const item = byId.get(id);
    if (item === undefined || placed.has(id)) continue;
    placed.add(id);
    first.push(item);
  }
  const rest = items.filter((item) => !placed.has(item.id)).sort((a, b) => a.label.localeCompare(b.label) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  return [...first, ...rest];
}

export function visibleBarAgents(agents: readonly BarAgent[], setting: StatusBarAgents): BarAgent[] {
  const hidden = new Set(setting.hidden);
  const labelled = agents.map((agent) => ({ id: agent.id, label: nameOf(agent), agent }));
  return orderAgents(labelled, setting.order)
    .filter((item) => !hidden.has(item.id))
    .map((item) => item.agent);
}

export type BarAgentChoice = { id: string; label: string; shown: boolean };

/** Every installed agent of every machine, once, for the list that orders and hides them. */
export function statusBarAgentChoices(statusByHost: Lookup<VozozorRow>, setting: StatusBarAgents): BarAgentChoice[] {
  const hidden = new Set(setting.hidden);
  const choices = new Map<string, BarAgentChoice>();
  for (const entries of statusByHost.values()) {
    for (const entry of entries) {
      if (!installed(entry) || choices.has(entry.vozozor)) continue;
      const label = typeof entry.label === "string" && entry.label !== "" ? entry.label : entry.vozozor;
      choices.set(entry.vozozor, { id: entry.vozozor, label, shown: !hidden.has(entry.vozozor) });
    }
  }
  return orderAgents([...choices.values()], setting.order);
}

export function moveAgent(order: readonly string[], id: string, targetId: string, where: "before" | "after"): string[] {
  if (id === targetId || !order.includes(id) || !order.includes(targetId)) return [...order];
  const without = order.filter((x) => x !== id);
  const at = without.indexOf(targetId) + (where === "after" ? 1 : 0);
  return [...without.slice(0, at), id, ...without.slice(at)];
}

/** The full order with the subset's members put into the subset's order, in the places they held. */
export function mergeOrder(fullOrder: readonly string[], subsetOrder: readonly string[]): string[] {
  const subset = [...new Set(subsetOrder)];
  const members = new Set(subset);
  const out: string[] = [];
  const seen = new Set<string>();
  let next = 0;
  for (const id of fullOrder) {
    if (seen.has(id)) continue;
    seen.add(id);
    if (!members.has(id)) out.push(id);
    else if (next < subset.length) out.push(subset[next++] as string);
  }
  return [...out, ...subset.slice(next)];
}

/** "now", "<1m", "12m", "3h 5m", "1d 3h". */
export function resetsIn(resetAtMs: number, now: number): string {
  return resetIn(resetAtMs - now);
}

export type UsageAnswer = { usage: Record<string, unknown> | null; detail: string | null; checkedAtMs: number | null };

export function usageAnswerOf(data: unknown): UsageAnswer | null {
  if (!isObject(data)) return null;
  const checked = data.checked_at_ms;
  return {
    usage: isObject(data.usage) ? data.usage : null,
    detail: typeof data.detail === "string" && data.detail !== "" ? data.detail : null,
    checkedAtMs: typeof checked === "number" && Number.isFinite(checked) ? checked : null,
  };
}

export type UsageWindowShown = { key: UsageKey; label: string; short: string; pct: number; resetsAt: number | null };

export type ChipState = {
  windows: UsageWindowShown[];
  answer: UsageAnswer | null;
  /** Shown only while no answer has ever arrived. */
  error: string | null;
  stale: boolean;
  staleReason: string | null;
};

const finite = (value: number) => Number.isFinite(value);

/** What an agent's chip and tooltip show, from its usage query. */
export function chipState(input: { data: unknown; error: unknown; live: boolean; hostLabel: string; now: number }): ChipState {
  const answer = usageAnswerOf(input.data);
  const windows: UsageWindowShown[] = [];
  for (const w of USAGE_WINDOWS) {
    const found = usageWindow(answer?.usage, w.key);
    if (found !== undefined && finite(found.pct)) windows.push({ ...w, pct: found.pct, resetsAt: found.resetsAt });
  }
  const failure = input.error == null ? null : errorText(input.error);
  let reason: string | null;
  if (!input.live) reason = `${input.hostLabel} is offline`;
  else reason = failure ?? (windows.length > 0 ? (answer?.detail ?? null) : null);
  const old = answer?.checkedAtMs != null && input.now - answer.checkedAtMs > STALE_AFTER_MS;
  const stale = windows.length > 0 && old && reason !== null;
  return { windows, answer, error: answer === null ? failure : null, stale, staleReason: stale ? reason : null };
}

/** Red from 90 %, judged on the unrounded value. */
export const isHigh = (pct: number): boolean => pct >= 90;

export const clampPct = (pct: number): number => Math.min(100, Math.max(0, pct));
