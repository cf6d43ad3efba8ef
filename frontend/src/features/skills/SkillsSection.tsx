// The "Skills" section: one row per skill over every machine, its status line and any folder where
// a different skill of that name sits, removal from every machine, and the lines under the list
// (the sync, machines too old to sync, failures, agents that cannot use skills).

import { useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { skillsRemove } from "../../platform/gateway/request";
import { Button } from "../../ui/controls/Button";
import { ConfirmDialog } from "../../ui/controls/ConfirmDialog";
import { SettingsButton, SettingsSection } from "../../ui/controls/Settings";
import { Tooltip } from "../../ui/controls/Tooltip";
import type { SkillsList } from "../../model/skills/decode";
import type { HostData } from "./hooks";
import { InstallDialog } from "./InstallDialog";
import { atStart, joinNames, skillRows, unsupportedAgents, type AgentNames, type Machine } from "./model";
import { olderGatewayText } from "../../platform/connection/labels";

export type SkillsSectionProps = {
  machines: readonly Machine[];
  lists: ReadonlyArray<readonly [Machine, SkillsList]>;
  data: ReadonlyMap<string, HostData<SkillsList>>;
  agents: AgentNames;
  sync: { running: boolean; errors: Record<string, string>; outdated: readonly string[] };
  refresh: () => Promise<void>;
};

/** Sends one change to each machine at once; rejects with the failures, named by machine when several. */
export async function onEveryMachine(machines: readonly Machine[], send: (host: string) => Promise<unknown>): Promise<void> {
  const results = await Promise.allSettled(machines.map((m) => send(m.id)));
  const failures = results.flatMap((result, i) => {
    const machine = machines[i];
    if (result.status === "fulfilled" || machine === undefined) return [];
    return [machines.length > 1 ? `${atStart(machine)}: ${errorText(result.reason)}` : errorText(result.reason)];
  });
  if (failures.length > 0) throw new Error(failures.join("\n"));
}

/** "Remove {name}?" of a skill or a server: sent to each of `machines`, and the lists fetched again however it ends. */
export function RemoveDialog({
  name,
  onClose,
  body,
  machines,
  send,
  refresh,
}: {
  /** What is being removed; null while the dialog is closed. */
  name: string | null;
  onClose: () => void;
  body: string;
  machines: readonly Machine[];
  send: (host: string, name: string, deletedAt: number) => Promise<unknown>;
  refresh: () => Promise<unknown>;
}) {
  const remove = async (removed: string) => {
    const deletedAt = Date.now();
    try {
      await onEveryMachine(machines, (host) => send(host, removed, deletedAt));
    } finally {
      void refresh();
    }
  };
  return (
    <ConfirmDialog
      open={name !== null}
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
      title={`Remove ${name ?? ""}?`}
      body={body}
      confirmLabel="Remove"
      busyLabel="Removing…"
      danger
      onConfirm={() => (name === null ? undefined : remove(name))}
    />
  );
}

export function SkillsSection({ machines, lists, data, agents, sync, refresh }: SkillsSectionProps) {
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<string | null>(null);
  const rows = skillRows(lists, sync.running, agents);
  const arrived = lists.map(([m]) => m);

  const tooOld = machines.filter((m) => sync.outdated.includes(m.id) || data.get(m.id)?.tooOld === true);
  const failed = new Set<string>();
  for (const machine of machines) {
    const entry = data.get(machine.id);
    if (entry?.error != null && !entry.tooOld) failed.add(`${atStart(machine)}: ${entry.error}`);
    const syncError = sync.errors[machine.id];
    if (syncError !== undefined) failed.add(`${atStart(machine)}: ${syncError}`);
  }
  const cannot = unsupportedAgents(
    lists.flatMap(([, list]) => list.unsupported),
    agents,
  );

  return (
    <SettingsSection
      title="Skills"
      subtitle="Every agent, every machine"
      action={
        <SettingsButton disabled={machines.length === 0 || lists.length === 0} onClick={() => setAdding(true)}>
          Add from link
        </SettingsButton>
      }
    >
      {machines.length === 0 ? (
        <p className="py-2 text-[12.5px] text-cx-text-3">No machine is connected.</p>
      ) : lists.length > 0 && rows.length === 0 ? (
        <p className="py-2 text-[12.5px] text-cx-text-3">None yet. Pick some from Popular below.</p>
      ) : null}
      {rows.length > 0 && (
        <ul aria-label="Skills">
          {rows.map((row, i) => (
            <li
              key={row.name}
              data-testid="skill-row"
              className={`flex items-start gap-3 border-t border-cx-border-soft py-2 ${i === rows.length - 1 ? "border-b" : ""}`}
            >
              <div className="min-w-0 flex-1">
                <div className="text-[13px] font-medium text-cx-text">{row.name}</div>
                {row.description !== "" && <div className="line-clamp-2 text-[12px] text-cx-text-2">{row.description}</div>}
                {row.status !== "" && <div className="text-[12px] text-cx-text-3" data-testid="skill-status">{row.status}</div>}
                {row.conflicts.map((conflict) => (
                  <Tooltip key={conflict.line} content={conflict.tooltip}>
                    <div tabIndex={0} className="text-[12px] text-cx-orange">
                      {conflict.line}
                    </div>
                  </Tooltip>
                ))}
              </div>
              <Button size={24} onClick={() => setRemoving(row.name)}>
                Remove
              </Button>
            </li>
          ))}
        </ul>
      )}
      <div className="mt-2 flex flex-col gap-1 text-[12px]">
        {sync.running && <p className="text-cx-text-3">Syncing…</p>}
        {tooOld.flatMap((machine) => {
          // This computer's gateway came with the app: there is nothing to update there.
          const line = olderGatewayText(machine, "sync skills");
          return line === null ? [] : [<p key={machine.id} className="text-cx-text-3">{line}</p>];
        })}
        {[...failed].map((line) => (
          <p key={line} className="text-cx-red" role="alert">
            {line}
          </p>
        ))}
        {cannot.length > 0 && <p className="text-cx-text-3">{`${joinNames(cannot)} can't use skills yet.`}</p>}
      </div>
      <RemoveDialog
        name={removing}
        onClose={() => setRemoving(null)}
        body="From every agent on every machine. Offline machines follow when they reconnect."
        machines={arrived}
        send={skillsRemove}
        refresh={refresh}
      />
      <InstallDialog open={adding} onClose={() => setAdding(false)} machines={arrived} refresh={refresh} />
    </SettingsSection>
  );
}
