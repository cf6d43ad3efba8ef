// The machines this computer provides, each with its connection state: the part of the sidebar
// that exists before the machine screens do.

import type { HostRecord } from "../bridge/types";
import { healthText, locationTag, machineLabel } from "../connection/labels";
import { healthOf, useConnection, useLastSeen } from "../connection/store";
import { useSharedNow } from "../time/clocks";
import { HealthDot } from "../ui/indicators";

function MachineRow({ host }: { host: HostRecord }) {
  const health = healthOf(useConnection(host.id));
  const lastSeen = useLastSeen(host.id);
  const now = useSharedNow(60_000, health === "offline" && lastSeen !== undefined);
  const tag = locationTag(host.id, host.kind);
  return (
    <li className="flex h-8 items-center gap-2 px-2 text-[13px]" data-host={host.id} data-health={health}>
      <HealthDot health={health} />
      <span className="min-w-0 truncate text-cx-text">{machineLabel(host.label, host.kind, host.id)}</span>
      {tag !== undefined && <span className="shrink-0 text-[12px] text-cx-text-3">{tag}</span>}
      <span className="ml-auto shrink-0 text-[12px] text-cx-text-3">{healthText(health, lastSeen, now)}</span>
    </li>
  );
}

export function MachineList({ hosts }: { hosts: readonly HostRecord[] }) {
  if (hosts.length === 0) return null;
  return (
    <section aria-label="Machines" className="px-2">
      <h2 className="px-2 pt-3 pb-1 text-[11.5px] font-medium tracking-wide text-cx-text-3 uppercase">Machines</h2>
      <ul>
        {hosts.map((host) => (
          <MachineRow key={host.id} host={host} />
        ))}
      </ul>
    </section>
  );
}
