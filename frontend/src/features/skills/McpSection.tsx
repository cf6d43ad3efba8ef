// "MCP servers": the servers written into the agents' own configs on every machine, a switch per
// agent and server, removal, and adding a new server.

import { useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { skillsMcpLink, skillsMcpRemove } from "../../platform/gateway/request";
import { Button } from "../../ui/controls/Button";
import { SettingsButton, SettingsSection } from "../../ui/controls/Settings";
import { Tooltip } from "../../ui/controls/Tooltip";
import type { McpList } from "../../model/skills/decode";
import type { HostData } from "./hooks";
import { McpAddDialog } from "./McpAddDialog";
import {
  atStart,
  joinNames,
  mcpAgents,
  serverRows,
  STATE_TOOLTIPS,
  unsupportedAgents,
  type AgentNames,
  type LinkState,
  type Machine,
} from "./model";
import { onEveryMachine, RemoveDialog } from "./SkillsSection";

export type McpSectionProps = {
  machines: readonly Machine[];
  data: ReadonlyMap<string, HostData<McpList>>;
  agents: AgentNames;
  refresh: () => Promise<unknown>;
};

const LOOKS: Record<LinkState, string> = {
  linked: "border-cx-green text-cx-text",
  off: "border-cx-card-border text-cx-text-3",
  conflict: "border-cx-orange text-cx-orange",
  failed: "border-cx-red text-cx-red",
};

const pairKeyOf = (server: string, agent: string) => `${server}\u0000${agent}`;

export function McpSection({ machines, data, agents, refresh }: McpSectionProps) {
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<string | null>(null);
  // Switches being sent, with the state they show meanwhile; the last switch's failure per server.
  const [pending, setPending] = useState<Record<string, LinkState>>({});
  const [switchErrors, setSwitchErrors] = useState<Record<string, string>>({});

  const lists = machines.flatMap((m) => {
    const list = data.get(m.id)?.data;
    return list === undefined ? [] : [[m, list] as const];
  });
  const shown = mcpAgents(lists, agents);
  const rows = serverRows(lists, shown);
  const tooOld = machines.filter((m) => data.get(m.id)?.tooOld === true);
  const cannot = unsupportedAgents(
    lists.flatMap(([, list]) => list.unsupported),
    agents,
  );
  const byId = new Map(machines.map((m) => [m.id, m]));
  const having = (on: readonly string[]) => on.flatMap((id) => byId.get(id) ?? []);

  const flip = async (server: string, agent: string, state: LinkState, on: readonly string[]) => {
    const key = pairKeyOf(server, agent);
    if (key in pending) return;
    const turnOn = state === "off";
    setPending((before) => ({ ...before, [key]: turnOn ? "linked" : "off" }));
    setSwitchErrors(({ [server]: _dropped, ...rest }) => rest);
    try {
      await onEveryMachine(having(on), (host) => skillsMcpLink(host, server, agent, turnOn));
    } catch (e) {
      setSwitchErrors((before) => ({ ...before, [server]: errorText(e) }));
    } finally {
      try {
        await refresh();
      } finally {
        setPending(({ [key]: _done, ...rest }) => rest);
      }
    }
  };

  const removingRow = rows.find((r) => r.name === removing);

  return (
    <SettingsSection
      title="MCP servers"
      subtitle="Written into each agent's own config"
      action={
        <SettingsButton disabled={lists.length === 0} onClick={() => setAdding(true)}>
          Add server
        </SettingsButton>
      }
    >
      {lists.length > 0 && rows.length === 0 && <p className="py-2 text-[12.5px] text-cx-text-3">None yet.</p>}
      {rows.length > 0 && (
        <ul aria-label="MCP servers">
          {rows.map((row, i) => {
            const error = switchErrors[row.name];
            return (
              <li
                key={row.name}
                data-testid="mcp-row"
                className={`flex flex-wrap items-start gap-3 border-t border-cx-border-soft py-2 ${i === rows.length - 1 ? "border-b" : ""}`}
              >
                <div className="min-w-0 flex-1">
                  <div className="text-[13px] font-medium text-cx-text">{row.name}</div>
                  {row.reach !== "" && <div className="truncate font-mono text-[12px] text-cx-text-2">{row.reach}</div>}
                  {error !== undefined ? (
                    <div role="alert" className="whitespace-pre-line text-[12px] text-cx-red">
                      {error}
                    </div>
                  ) : (
                    row.missing.length > 0 && <div className="text-[12px] text-cx-text-3">{`Not on ${joinNames(row.missing)}`}</div>
                  )}
                </div>
                <div className="flex flex-wrap items-center gap-1.5">
                  {shown.map((agent) => {
                    const state = pending[pairKeyOf(row.name, agent)] ?? row.states[agent] ?? "off";
                    return (
                      <Tooltip key={agent} content={STATE_TOOLTIPS[state]}>
                        <button
                          type="button"
                          aria-pressed={state === "linked"}
                          data-state={state}
                          onClick={() => void flip(row.name, agent, row.states[agent] ?? "off", row.on)}
                          className={`h-6 rounded-md border px-2 text-[12px] ${LOOKS[state]}`}
                        >
                          {agents.label(agent)}
                        </button>
                      </Tooltip>
                    );
                  })}
                  <Button size={24} onClick={() => setRemoving(row.name)}>
                    Remove
                  </Button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      <div className="mt-2 flex flex-col gap-1 text-[12px] text-cx-text-3">
        {tooOld.length > 0 && <p>{`Update Kestrane on ${joinNames(tooOld.map(atStart))} for MCP servers.`}</p>}
        {cannot.length > 0 && <p>{`${joinNames(cannot)} can't take MCP servers yet.`}</p>}
      </div>
      <RemoveDialog
        name={removing}
        onClose={() => setRemoving(null)}
        body="From every agent's config on every machine."
        machines={having(removingRow?.on ?? [])}
        send={skillsMcpRemove}
        refresh={refresh}
      />
      <McpAddDialog
        open={adding}
        onClose={() => setAdding(false)}
        machines={lists.map(([m]) => m)}
        agents={shown}
        agentLabel={agents.label}
        refresh={refresh}
      />
    </SettingsSection>
  );
}
