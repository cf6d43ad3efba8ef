// The setup wizard's look at one machine's skills: the managed skills every agent reads, and the
// skills the machine's agents have of their own, grouped as in the Skills tab.

import type { VozozorRow } from "../../model/agents/readiness";
import type { HostRecord } from "../../platform/bridge/types";
import { chipClass } from "../../ui/controls/Button";
import { Tooltip } from "../../ui/controls/Tooltip";
import { FoundGroups } from "./FoundSkills";
import { useSkillLists } from "./hooks";
import { agentNames, foundGroups } from "./model";

export type MachineSkillsSummaryProps = { host: Pick<HostRecord, "id" | "label" | "kind">; agents: readonly VozozorRow[] };

export function MachineSkillsSummary({ host, agents }: MachineSkillsSummaryProps) {
  const list = useSkillLists([host.id]).get(host.id)?.data;
  if (list === undefined) return null;
  const names = agentNames(new Map([[host.id, agents]]));
  const installed = new Set(agents.filter((row) => row.installed).map((row) => row.vozozor));
  const groups = foundGroups([[host, list]], names, () => installed);
  const any = list.skills.length > 0 || groups.length > 0;
  return (
    <section aria-label="Skills" className="mt-4">
      <div className="flex flex-wrap items-baseline gap-2">
        <h3 className="text-[13px] font-semibold text-cx-text">Skills</h3>
        <span className="text-[12px] text-cx-text-3">{any ? "More in Options → Skills" : "None yet; add some in Options → Skills"}</span>
      </div>
      {list.skills.length > 0 && (
        <div data-testid="every-agent" className="flex flex-wrap items-center gap-1.5 border-t border-cx-border-soft py-2">
          <span className="mr-1 text-[12.5px] text-cx-text-2">Every agent</span>
          {list.skills.map((skill) => (
            <Tooltip key={skill.name} content={skill.description}>
              <span tabIndex={0} className={chipClass}>
                {skill.name}
              </span>
            </Tooltip>
          ))}
        </div>
      )}
      <FoundGroups groups={groups} />
    </section>
  );
}
