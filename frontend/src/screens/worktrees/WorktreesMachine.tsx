// The machine the Worktrees screen shows, beside its title: its health dot and its name. Kept apart
// from the screen so that the title bar draws at once while the screen itself still loads.

import type { HostRecord } from "../../platform/bridge/types";
import { hostLabel } from "../../platform/connection/labels";
import { healthOf, useConnection } from "../../platform/connection/store";
import { HealthDot } from "../../ui/controls/indicators";

export function WorktreesMachine({ hostId, hosts }: { hostId: string; hosts: readonly HostRecord[] }) {
  const health = healthOf(useConnection(hostId));
  return (
    <span className="flex min-w-0 items-center gap-1.5 text-[12.5px] text-cx-text-2" data-worktrees-machine={hostId}>
      <HealthDot health={health} />
      <span className="min-w-0 truncate">{hostLabel(hostId, hosts)}</span>
    </span>
  );
}
