// Under the Agents tab's list: the tokens and cost every agent on every connected machine reported
// over the last 30 days, then the list that orders and picks the agents of the status bar.

import { useQueryClient, type QueryClient, type UseQueryResult } from "@tanstack/react-query";
import { ChevronDown, ChevronUp, GripVertical } from "lucide-react";
import { useMemo, useState, type DragEvent } from "react";
import { useVozozorRowsByHost } from "../../model/agents/byHost";
import { useFleetContext } from "../../model/chatlist/context";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import { hostLabel } from "../../platform/connection/labels";
import { isConnected } from "../../platform/connection/store";
import { usePerHost, usePerHostData } from "../../platform/gateway/perHost";
import { agentsListQuery, usageSummaryQuery } from "../../platform/gateway/queries";
import type { AgentInfo } from "../../platform/gateway/types";
import type { OptionsTabProps } from "../../model/options/types";
import { isObject } from "../../shared/fields";
import { formatTokens } from "../../shared/figures";
import { useStore } from "../../shared/store";
import { settingsStore, type StatusBarAgents } from "../../platform/storage/settings";
import { IconButton } from "../../ui/controls/Button";
import { SettingsSection } from "../../ui/controls/Settings";
import { Switch } from "../../ui/controls/Switch";
import { Tooltip } from "../../ui/controls/Tooltip";
import { agentInfosOf, mergeOrder, moveAgent, statusBarAgentChoices, type BarAgentChoice } from "../../model/agents/barAgents";
import type { HostSummaryState } from "./notes";
import { UsageChart } from "./UsageChart";
import { UsageNotes } from "./UsageNotes";
import { agentSlots, costText, summaryAnswerOf, SUMMARY_DAYS, usageBuckets, usageSummaryRange, withoutModels, type ModelRef, type Names, type SummaryAnswer } from "./summary";

export type UsageSummaryProps = Pick<OptionsTabProps, "hosts" | "hostConn">;

type Fetched = { answer: SummaryAnswer | null; error: unknown; pending: boolean; updatedAt: number };

const UNREADABLE = new Error("its answer could not be read");

function fetched(result: UseQueryResult<unknown>): Fetched {
  const answer = result.data === undefined ? null : summaryAnswerOf(result.data);
  // An answer of the wrong shape counts as a failed fetch, so the notes name the machine.
  const error = result.error ?? (result.data !== undefined && answer === null ? UNREADABLE : null);
  return { answer, error, pending: result.isPending, updatedAt: result.dataUpdatedAt };
}

const DAY_AGENT = ["day", "agent"];
const DAY_AGENT_MODEL = ["day", "agent", "model"];

/** The first label some machine's cached model list gives the model that differs from its id. */
function cachedModelLabel(client: QueryClient, agentId: string, model: string): string | null {
  for (const query of client.getQueryCache().findAll({ queryKey: ["vozozor.models"] })) {
    if (query.queryKey[2] !== agentId) continue;
    const data = query.state.data;
    if (!isObject(data) || !Array.isArray(data.models)) continue;
    for (const option of data.models) {
      if (isObject(option) && option.value === model && typeof option.label === "string" && option.label !== "" && option.label !== model) return option.label;
    }
  }
  return null;
}

function UsageSection({ hosts, hostConn }: UsageSummaryProps) {
  const client = useQueryClient();
  const fleet = useFleetContext();
  const rows = fleet?.fleetRows;
  const [range] = useState(() => usageSummaryRange(Date.now()));
  const hostIds = useMemo(() => hosts.map((h) => h.id), [hosts]);
  const summary = (groups: string[]) => (host: string) => ({
    ...usageSummaryQuery(host, groups, range.fromMs, range.offsetMin),
    enabled: isConnected(hostConn[host]),
    refetchOnMount: "always" as const,
  });
  const byAgent = usePerHost(hostIds, summary(DAY_AGENT), fetched);
  const byModel = usePerHost(hostIds, summary(DAY_AGENT_MODEL), fetched);
  const agentLists = usePerHostData(hostIds, (host) => ({ ...agentsListQuery(host), enabled: isConnected(hostConn[host]) }), agentInfosOf);

  const view = useMemo(() => {
    const answers: SummaryAnswer[] = [];
    const states: HostSummaryState[] = [];
    const answered = new Set<string>();
    for (const host of hosts) {
      const plain = byAgent.get(host.id);
      const models = byModel.get(host.id);
      const answer = models?.answer ?? (plain?.answer ? withoutModels(plain.answer) : null);
      if (answer !== null) {
        answers.push(answer);
        answered.add(host.id);
      }
      states.push({
        label: hostLabel(host.id, hosts),
        connected: isConnected(hostConn[host.id]),
        hasAnswer: answer !== null,
        error: plain?.error ?? null,
        fetchedAtMs: (models?.answer ? models.updatedAt : plain?.updatedAt) ?? 0,
      });
    }
    const loading = answers.length === 0 && hosts.some((h) => isConnected(hostConn[h.id]) && byAgent.get(h.id)?.pending === true && byAgent.get(h.id)?.error == null);
    const buckets = usageBuckets(answers, range.fromMs);
    const covered = new Set(answers.flatMap((a) => a.coveredAgents));
    const listed: AgentInfo[] = [...agentLists.values()].flat();
    const preferred = [...listed.map((a) => a.id), ...answers.flatMap((a) => a.coveredAgents)];
    const slots = agentSlots(
      buckets.agentTotals.map((a) => a.agentId),
      preferred,
    );
    const chatNames = new Map<string, string>();
    for (const row of rows ?? []) {
      const name = row.agent_info?.display_name;
      if (row.agent_info !== null && typeof name === "string" && name !== "") chatNames.set(row.agent_info.id, name);
    }
    const agent = (id: string) => {
      if (id === "") return "Unknown agent";
      const name = listed.find((a) => a.id === id && a.display_name)?.display_name ?? chatNames.get(id);
      return name !== undefined && name !== "" ? name : id;
    };
    const model = ({ agentId, model: m }: ModelRef) => {
      if (m === undefined) return agent(agentId);
      if (m === null) return `${agent(agentId)} (no model set)`;
      return cachedModelLabel(client, agentId, m) ?? m;
    };
    const names: Names = { agent, model };
    const inUse = (rows ?? []).filter((r) => r.pending !== true && answered.has(r.hostId) && typeof r.agent_info?.id === "string").map((r) => r.agent_info?.id ?? "");
    return { buckets, slots, names, states, covered, inUse, loading };
  }, [hosts, hostConn, byAgent, byModel, agentLists, rows, range.fromMs, client]);

  const { buckets } = view;
  const action = (
    <span className="text-[12.5px] tabular-nums text-cx-text-2">
      {formatTokens(buckets.grandTotal)} tokens
      {buckets.cost !== null && (
        <>
          {" · "}
          <Tooltip content={buckets.cost.estimated ? "Estimated, where reported" : "Where reported"}>
            <span tabIndex={0}>{costText(buckets.cost)}</span>
          </Tooltip>
        </>
      )}
    </span>
  );
  return (
    <SettingsSection title="Usage" subtitle={`Last ${SUMMARY_DAYS} days`} action={action}>
      <div className="mt-2 rounded-lg border border-cx-card-border bg-cx-card p-3">
        {view.loading ? (
          <div role="status" className="flex h-[180px] animate-pulse items-center justify-center rounded-md bg-cx-chip text-[13px]">
            <span className="cx-shimmer">Reading usage history</span>
          </div>
        ) : buckets.grandTotal === 0 ? (
          <div className="flex h-[120px] items-center justify-center text-[13px] text-cx-text-3">No usage recorded in the last {SUMMARY_DAYS} days.</div>
        ) : (
          <UsageChart days={buckets.days} slots={view.slots} names={view.names} />
        )}
      </div>
      <UsageNotes hosts={view.states} agentsInUse={view.inUse} covered={view.covered} agentName={view.names.agent} />
      {buckets.cost?.estimated === true && (
        <p className="mt-1 text-[12px] text-cx-text-3">
          A cost marked ~ is the agent's own estimate at API list prices, not a bill. On a subscription, the limit windows above are what counts.
        </p>
      )}
    </SettingsSection>
  );
}

type Drop = { id: string; where: "before" | "after" };

function ChoiceRow({
  choice,
  first,
  last,
  dragging,
  drop,
  onMove,
  onShow,
  drag,
}: {
  choice: BarAgentChoice;
  first: boolean;
  last: boolean;
  dragging: boolean;
  drop: Drop["where"] | null;
  onMove: (where: "up" | "down") => void;
  onShow: (shown: boolean) => void;
  drag: { start: () => void; end: () => void; over: (e: DragEvent<HTMLLIElement>) => void; drop: (e: DragEvent<HTMLLIElement>) => void };
}) {
  const { label } = choice;
  return (
    <li
      data-agent={choice.id}
      onDragOver={drag.over}
      onDrop={drag.drop}
      className={`cx-hover-row relative flex min-h-10 items-center gap-2 border-t border-cx-border-soft px-1 ${last ? "border-b" : ""} ${dragging ? "opacity-[0.45]" : ""}`}
    >
      {drop !== null && <span aria-hidden="true" className={`absolute inset-x-0 h-0.5 bg-cx-blue ${drop === "before" ? "-top-px" : "-bottom-px"}`} />}
      {!isPhoneOrTablet && (
        <span
          role="button"
          tabIndex={-1}
          aria-label={`Drag ${label}`}
          draggable
          onDragStart={(e) => {
            e.dataTransfer.setData("text/plain", choice.id);
            e.dataTransfer.effectAllowed = "move";
            drag.start();
          }}
          onDragEnd={drag.end}
          className="cursor-grab text-cx-text-3"
        >
          <GripVertical aria-hidden="true" className="size-3.5" />
        </span>
      )}
      <span className="min-w-0 flex-1 truncate text-[13px] text-cx-text">{label}</span>
      <IconButton label={`Move ${label} up`} variant="rail" held={isPhoneOrTablet} disabled={first} onClick={() => onMove("up")}>
        <ChevronUp aria-hidden="true" className="size-3.5" />
      </IconButton>
      <IconButton label={`Move ${label} down`} variant="rail" held={isPhoneOrTablet} disabled={last} onClick={() => onMove("down")}>
        <ChevronDown aria-hidden="true" className="size-3.5" />
      </IconButton>
      <Switch label={`Show ${label} in status bar`} on={choice.shown} onToggle={onShow} />
    </li>
  );
}

function write(setting: StatusBarAgents) {
  settingsStore.getState().update({ statusBarAgents: setting });
}

function StatusBarSection({ hosts, hostConn }: UsageSummaryProps) {
  const hostIds = useMemo(() => hosts.map((h) => h.id), [hosts]);
  const status = useVozozorRowsByHost(hostIds, hostConn);
  const setting = useStore(settingsStore, (s) => s.statusBarAgents);
  const choices = useMemo(() => statusBarAgentChoices(new Map([...status].map(([host, s]) => [host, s.rows])), setting), [status, setting]);
  const [dragging, setDragging] = useState<string | null>(null);
  const [drop, setDrop] = useState<Drop | null>(null);
  const ids = choices.map((c) => c.id);

  const move = (id: string, target: string, where: Drop["where"]) => {
    const current = settingsStore.getState().statusBarAgents;
    write({ ...current, order: mergeOrder(current.order, moveAgent(ids, id, target, where)) });
  };
  const show = (id: string, shown: boolean) => {
    const current = settingsStore.getState().statusBarAgents;
    const hidden = current.hidden.filter((h) => h !== id);
    write({ ...current, hidden: shown ? hidden : [...hidden, id] });
  };

  return (
    <SettingsSection title="Status bar" subtitle="Drag agents into order and choose which ones appear.">
      {choices.length === 0 ? (
        <p className="mt-1 text-[13px] text-cx-text-3">No installed agents yet.</p>
      ) : (
        <ul aria-label="Status bar agents" className="mt-1">
          {choices.map((choice, i) => (
            <ChoiceRow
              key={choice.id}
              choice={choice}
              first={i === 0}
              last={i === choices.length - 1}
              dragging={dragging === choice.id}
              drop={drop?.id === choice.id ? drop.where : null}
              onMove={(dir) => {
                const neighbour = choices[dir === "up" ? i - 1 : i + 1];
                if (neighbour !== undefined) move(choice.id, neighbour.id, dir === "up" ? "before" : "after");
              }}
              onShow={(shown) => show(choice.id, shown)}
              drag={{
                start: () => setDragging(choice.id),
                end: () => {
                  setDragging(null);
                  setDrop(null);
                },
                over: (e) => {
                  if (dragging === null) return;
                  e.preventDefault();
                  if (dragging === choice.id) {
                    setDrop(null);
                    return;
                  }
                  const box = e.currentTarget.getBoundingClientRect();
                  const where = e.clientY < box.top + box.height / 2 ? "before" : "after";
                  if (drop?.id !== choice.id || drop.where !== where) setDrop({ id: choice.id, where });
                },
                drop: (e) => {
                  e.preventDefault();
                  if (dragging !== null && drop !== null) move(dragging, drop.id, drop.where);
                  setDragging(null);
                  setDrop(null);
                },
              }}
            />
          ))}
        </ul>
      )}
    </SettingsSection>
  );
}

/** The usage summary and the status bar's agents, placed under the Agents tab's list of machines. */
export function UsageSummary({ hosts, hostConn }: UsageSummaryProps) {
  return (
    <>
      <UsageSection hosts={hosts} hostConn={hostConn} />
      <StatusBarSection hosts={hosts} hostConn={hostConn} />
    </>
  );
}
