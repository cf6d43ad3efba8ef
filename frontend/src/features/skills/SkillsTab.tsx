// The Options tab "Skills": the skills every agent on every connected machine reads, the ones
// agents have of their own, a catalogue of popular skills, and the MCP servers in the agents'
// configs. Each machine keeps its own copy; the tab shows the union and the skills sync copies
// between machines.

import { useMemo } from "react";
import { useVozozorRowsByHost } from "../../model/agents/byHost";
import type { VozozorRow } from "../../model/agents/readiness";
import { isUp } from "../../platform/connection/store";
import type { OptionsTabProps } from "../../model/options/types";
import { useStableList } from "../../shared/stable";
import { useShallow } from "../../shared/store";
import { AgentSkillsSection } from "./AgentSkillsSection";
import type { SkillsList } from "../../model/skills/decode";
import { useMcpLists, useMcpRefresh, useSkillLists, useSkillsRefresh } from "./hooks";
import { McpSection } from "./McpSection";
import { agentNames, foundGroups, type Machine } from "./model";
import { PopularSection } from "./PopularSection";
import { SkillsSection } from "./SkillsSection";
import { useSkillsSyncState } from "../../model/skills/sync";

export function SkillsTab({ hosts, hostConn }: OptionsTabProps) {
  const machines = useStableList(hosts.filter((h) => isUp(hostConn[h.id])));
  const ids = useStableList(machines.map((m) => m.id));
  const skillData = useSkillLists(ids);
  const mcpData = useMcpLists(ids);
  const statusRows = useVozozorRowsByHost(ids, hostConn);
  const sync = useSkillsSyncState(useShallow((s) => ({ running: s.running, errors: s.errors, outdated: s.outdated })));
  const refresh = useSkillsRefresh(ids);
  const refreshMcp = useMcpRefresh();

  const rowsByHost = useMemo(() => {
    const map = new Map<string, readonly VozozorRow[]>();
    for (const [host, entry] of statusRows) map.set(host, entry.rows);
    return map;
  }, [statusRows]);
  const agents = useMemo(() => agentNames(rowsByHost), [rowsByHost]);

  const lists = useMemo(
    () =>
      machines.flatMap((m): Array<readonly [Machine, SkillsList]> => {
        const list = skillData.get(m.id)?.data;
        return list === undefined ? [] : [[m, list]];
      }),
    [machines, skillData],
  );
  const groups = useMemo(
    () =>
      foundGroups(lists, agents, (host) => {
        const rows = rowsByHost.get(host);
        return rows === undefined || rows.length === 0 ? undefined : new Set(rows.filter((r) => r.installed).map((r) => r.vozozor));
      }),
    [lists, agents, rowsByHost],
  );
  const installed = useMemo(() => new Set(lists.flatMap(([, list]) => list.skills.map((s) => s.name))), [lists]);

  return (
    <div>
      <SkillsSection machines={machines} lists={lists} data={skillData} agents={agents} sync={sync} refresh={refresh} />
      <AgentSkillsSection groups={groups} refresh={refresh} />
      <PopularSection machines={lists.map(([m]) => m)} installed={installed} refresh={refresh} />
      <McpSection machines={machines} data={mcpData} agents={agents} refresh={refreshMcp} />
    </div>
  );
}
