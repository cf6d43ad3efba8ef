// The keep-awake row of a connected machine's card: the status line and the mode select. It shows
// nothing until the machine's gateway reports its keep-awake status.

import { Tooltip } from "../../ui/controls/Tooltip";
import { KEEP_AWAKE_MODES, KEEP_AWAKE_TOOLTIP, keepAwakeText, useKeepAwake } from "./keepAwake";

export function KeepAwakeRow({ hostId }: { hostId: string }) {
  const { status, setMode, saving } = useKeepAwake(hostId);
  if (status === null) return null;
  return (
    <div className="flex min-h-9 items-center gap-3 text-[12.5px]">
      <Tooltip content={KEEP_AWAKE_TOOLTIP} align="start" maxWidth={300}>
        <span tabIndex={0} className="min-w-0 flex-1 truncate text-cx-text-2">
          {keepAwakeText(status)}
        </span>
      </Tooltip>
      <select
        aria-label="Keep awake"
        value={status.mode}
        disabled={saving}
        onChange={(event) => {
          const picked = KEEP_AWAKE_MODES.find((m) => m.value === event.target.value);
          if (picked !== undefined) setMode(picked.value);
        }}
        className="h-7 shrink-0 rounded-md border border-cx-card-border bg-cx-card px-1 text-[12.5px] disabled:opacity-60"
      >
        {KEEP_AWAKE_MODES.map((m) => (
          <option key={m.value} value={m.value}>
            {m.label}
          </option>
        ))}
      </select>
    </div>
  );
}
