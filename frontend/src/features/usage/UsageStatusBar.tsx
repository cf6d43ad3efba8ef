// The thin bar along the bottom of the main column: for each installed agent, how much of its
// usage windows its account has used, as rings and percentages, so that a limit shows before a
// chat runs into it. Its right end holds whatever the screen passes.

import { useQueries, type UseQueryResult } from "@tanstack/react-query";
import { useMemo, type ReactNode } from "react";
import type { HostRecord } from "../../platform/bridge/types";
import { isBlocked } from "../../platform/connection/compat";
import { isMethodNotFound } from "../../platform/bridge/errors";
import { hostLabel } from "../../platform/connection/labels";
import { connectionStore, isUp } from "../../platform/connection/store";
import { usePerHostData } from "../../platform/gateway/perHost";
import { agentsListQuery, vozozorStatusQuery, vozozorUsageQuery } from "../../platform/gateway/queries";
import { AgentIcon } from "../../ui/controls/AgentIcon";
import { useStore } from "../../shared/store";
import { settingsStore } from "../../platform/storage/settings";
import { useSharedNow } from "../../shared/time/clocks";
import { timeAgo } from "../../shared/time/words";
import { hasUsage } from "../../model/attention/marks";
import { useNarrow } from "../../ui/controls/media";
import { Tooltip } from "../../ui/controls/Tooltip";
import {
  agentInfosOf,
  chipState,
  clampPct,
  isHigh,
  pickBarAgents,
  resetsIn,
  statusRowsOf,
  usageAnswerOf,
  USAGE_REFETCH_MS,
  visibleBarAgents,
  type BarAgent,
  type BarRow,
  type ChipState,
} from "../../model/agents/barAgents";

export type UsageStatusBarProps = {
  rows: readonly BarRow[];
  hosts: readonly HostRecord[];
  onOpenUsage: () => void;
  trailing?: ReactNode;
};

/** A ring filled to the percentage, clamped to 0..100; red from 90 %. */
export function UsageRing({ pct, size }: { pct: number; size: number }) {
  const stroke = size >= 13 ? 2 : 1.75;
  const r = (size - stroke) / 2;
  const length = 2 * Math.PI * r;
  const filled = (clampPct(pct) / 100) * length;
  return (
    <svg aria-hidden="true" width={size} height={size} viewBox={`0 0 ${size} ${size}`} className="shrink-0 -rotate-90">
      <circle cx={size / 2} cy={size / 2} r={r} fill="none" stroke="var(--cx-chip)" strokeWidth={stroke} />
      <circle
        cx={size / 2}
        cy={size / 2}
        r={r}
        fill="none"
        stroke={isHigh(pct) ? "var(--cx-red)" : "var(--cx-blue)"}
        strokeWidth={stroke}
        strokeDasharray={`${filled} ${length}`}
        strokeLinecap="round"
      />
    </svg>
  );
}

const agentName = (agent: BarAgent) => (agent.info.display_name !== undefined && agent.info.display_name !== "" ? agent.info.display_name : agent.id);

function ChipTip({ name, machine, state, now }: { name: string; machine: string; state: ChipState; now: number }) {
  const { windows, answer, error, stale, staleReason } = state;
  const quiet = error ?? answer?.detail ?? (answer !== null ? "No usage reported yet." : "Checking usage…");
  return (
    <div className="flex flex-col gap-1 py-0.5">
      <div>
        <span className="font-semibold">{name}</span>
        <span className="opacity-70"> · {machine}</span>
      </div>
      {windows.map((w) => (
        <div key={w.key} className="flex items-center gap-1.5">
          <UsageRing pct={w.pct} size={11} />
          <span>{w.label}</span>
          <span className="tabular-nums">{Math.round(w.pct)}% used</span>
          {w.resetsAt !== null && <span className="opacity-70">resets in {resetsIn(w.resetsAt, now)}</span>}
        </div>
      ))}
      {windows.length === 0 && <div>{quiet}</div>}
      {stale && staleReason !== null && <div>Couldn't refresh: {staleReason}</div>}
      {answer?.checkedAtMs != null && <div className="opacity-70">Checked {timeAgo(answer.checkedAtMs, now)}</div>}
    </div>
  );
}

function AgentChip({ agent, state, machine, now, onOpen }: { agent: BarAgent; state: ChipState; machine: string; now: number; onOpen: () => void }) {
  const name = agentName(agent);
  const { windows, answer, error, stale } = state;
  return (
    <Tooltip content={<ChipTip name={name} machine={machine} state={state} now={now} />} maxWidth={320} side="top" align="start">
      <button
        type="button"
        aria-label={`${name} usage`}
        data-stale={stale ? "" : undefined}
        onClick={onOpen}
        className={`flex h-5 shrink-0 items-center gap-1.5 rounded px-1.5 text-[11.5px] text-cx-text-2 hover:bg-cx-chip ${stale ? "opacity-50" : ""}`}
      >
        <AgentIcon info={agent.info} label={name} size={12} />
        <span className="max-w-40 truncate">{name}</span>
        {windows.map((w) => (
          <span key={w.key} className="flex items-center gap-1">
            <UsageRing pct={w.pct} size={13} />
            <span className="text-cx-text-3">{w.short}</span>
            <span className={`tabular-nums ${isHigh(w.pct) ? "text-cx-red" : ""}`}>{Math.round(w.pct)}%</span>
          </span>
        ))}
        {windows.length === 0 &&
          (answer === null && error === null ? (
            <span className="cx-shimmer">checking…</span>
          ) : (
            <span className={error !== null ? "text-cx-red" : "text-cx-text-3"}>no usage</span>
          ))}
      </button>
    </Tooltip>
  );
}

const MINUTE = 60_000;

export function UsageStatusBar({ rows, hosts, onOpenUsage, trailing }: UsageStatusBarProps) {
  const narrow = useNarrow();
  const conn = useStore(connectionStore, (s) => s.conn);
  const compat = useStore(connectionStore, (s) => s.compat);
  const setting = useStore(settingsStore, (s) => s.statusBarAgents);
  const hostIds = useMemo(() => hosts.map((h) => h.id), [hosts]);
  const reachable = (host: string) => !narrow && isUp(conn[host]) && !isBlocked(compat[host]);
  const statusByHost = usePerHostData(hostIds, (host) => ({ ...vozozorStatusQuery(host), enabled: reachable(host) }), statusRowsOf);
  const agentsByHost = usePerHostData(hostIds, (host) => ({ ...agentsListQuery(host), enabled: reachable(host) }), agentInfosOf);
  const agents = useMemo(
    () => visibleBarAgents(pickBarAgents(rows, conn, compat, statusByHost, agentsByHost), setting),
    [rows, conn, compat, statusByHost, agentsByHost, setting],
  );
  const usage: Array<UseQueryResult<unknown>> = useQueries({
    queries: agents.map((agent) => ({
      ...vozozorUsageQuery(agent.hostId, agent.id),
      refetchInterval: USAGE_REFETCH_MS,
      enabled: agent.live && !narrow,
    })),
  });
  const now = useSharedNow(MINUTE, agents.length > 0);
  if (narrow) return null;
  const shown = agents.flatMap((agent, i) => {
    const result = usage[i];
    if (result === undefined) return [];
    if (!agent.live && !hasUsage(usageAnswerOf(result.data)?.usage)) return [];
    // A gateway without usage at all has nothing to show on every screen; the Agents tab says why.
    if (isMethodNotFound(result.error) && result.data === undefined) return [];
    const machine = hostLabel(agent.hostId, hosts);
    return [{ agent, machine, state: chipState({ data: result.data, error: result.error, live: agent.live, hostLabel: machine, now }) }];
  });
  if (shown.length === 0 && (trailing === undefined || trailing === null || trailing === false)) return null;
  return (
    <footer aria-label="Status bar" className="flex h-7 shrink-0 items-center gap-1 overflow-hidden border-t border-cx-border-soft bg-cx-canvas px-2">
      <div className="flex min-w-0 flex-1 items-center gap-1 overflow-x-auto">
        {shown.map(({ agent, machine, state }) => (
          <AgentChip key={agent.id} agent={agent} state={state} machine={machine} now={now} onOpen={onOpenUsage} />
        ))}
      </div>
      {trailing != null && trailing !== false && <div className="flex shrink-0 items-center">{trailing}</div>}
    </footer>
  );
}
