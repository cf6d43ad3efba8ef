// "Start again from": the most recent projects, each with its machine, its agent (which can be
// changed in place) and "Launch", or the agent's install when it is not installed there.

import * as Menu from "@radix-ui/react-dropdown-menu";
import { isActive, jobKey, startInstall, useAgentJobs } from "../../model/agents/jobs";
import { readinessOf, type Agent, type VozozorRow } from "../../model/agents/readiness";
import type { RecentProject } from "../../model/chatlist/groups";
import { projectKey } from "../../platform/gateway/keys";
import { Spinner } from "../../ui/controls/indicators";
import { Tooltip } from "../../ui/controls/Tooltip";
import { AgentMenuBody } from "./AgentPicker";
import { ShortPath } from "./shortPath";

export type ProjectRowProps = {
  project: RecentProject;
  last: boolean;
  showMachine: boolean;
  vozozor: string;
  agents: readonly Agent[];
  vozozorRows: readonly VozozorRow[] | undefined;
  onVozozorChange: (id: string) => void;
  onLaunch: () => void;
};

/** The name of a row's agent: the machine's display name, else the status row's label, else the id. */
export function rowAgentName(id: string, agents: readonly Agent[], rows: readonly VozozorRow[] | undefined): string {
  return agents.find((a) => a.id === id)?.display_name ?? rows?.find((r) => r.vozozor === id)?.label ?? id;
}

export function ProjectRow({ project, last, showMachine, vozozor, agents, vozozorRows, onVozozorChange, onLaunch }: ProjectRowProps) {
  const jobs = useAgentJobs(project.hostId);
  const missing = vozozor !== "" && readinessOf(vozozor, vozozorRows).kind === "missing";
  const install = jobs[jobKey("install", vozozor)];
  const installing = isActive(install);
  const name = rowAgentName(vozozor, agents, vozozorRows);
  return (
    <div
      role="listitem"
      data-project-row={projectKey(project.hostId, project.workspacePath)}
      className={`group flex min-h-9 items-center gap-2 px-2 text-[13px] ${last ? "" : "border-b border-cx-border"}`}
    >
      <span className="w-[90px] shrink-0 truncate font-medium">{project.label}</span>
      <ShortPath path={project.workspacePath} className={`flex-1 text-cx-text-3 ${missing ? "max-sm:hidden" : ""}`} />
      {showMachine && <span className="shrink-0 text-[12px] text-cx-text-3">{project.hostLabel}</span>}
      <Menu.Root>
        <Tooltip content="Agent of your latest chat here — click to change">
          <Menu.Trigger asChild>
            <button type="button" aria-label={`Agent for ${project.label}: ${name}`} className="shrink-0 rounded px-1 text-[12.5px] text-cx-text-2 hover:bg-cx-chip">
              {name}
            </button>
          </Menu.Trigger>
        </Tooltip>
        <Menu.Portal>
          <Menu.Content align="end" sideOffset={4} aria-label="Agents" className="z-50 rounded-[10px] border border-cx-card-border bg-cx-card text-cx-text shadow-cx-pop">
            <AgentMenuBody agents={agents} rows={vozozorRows} hostId={project.hostId} value={vozozor} onValueChange={onVozozorChange} />
          </Menu.Content>
        </Menu.Portal>
      </Menu.Root>
      {missing ? (
        <>
          {!installing && install?.phase !== "failed" && <span className="shrink-0 text-[12px] text-cx-text-3">· not installed</span>}
          {installing ? (
            <span className="flex shrink-0 items-center gap-1 text-[12px] text-cx-text-3">
              <Spinner /> Installing…
            </span>
          ) : install?.phase === "failed" ? (
            <Tooltip content={install.message}>
              <button type="button" onClick={() => void startInstall(project.hostId, vozozor)} className="shrink-0 text-[12px] text-cx-red hover:underline">
                Install failed · Retry
              </button>
            </Tooltip>
          ) : (
            <button type="button" onClick={() => void startInstall(project.hostId, vozozor)} className="shrink-0 text-[12px] text-cx-blue hover:underline">
              Install
            </button>
          )}
        </>
      ) : (
        <button
          type="button"
          onClick={onLaunch}
          aria-label={`Launch ${project.label}`}
          className="shrink-0 rounded-md border border-cx-card-border px-2 py-0.5 text-[12px] opacity-0 group-hover:opacity-100 focus:opacity-100 [@media(hover:none)]:opacity-100"
        >
          Launch
        </button>
      )}
    </div>
  );
}
