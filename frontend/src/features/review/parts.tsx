// Small pieces the review screens share: the status letter of a changed file and its line counts.

import { Tooltip } from "../../ui/controls/Tooltip";
import { STATUS_LETTERS } from "./changes";

export function StatusLetter({ status }: { status: string }) {
  const known = STATUS_LETTERS[status];
  return (
    <Tooltip content={known?.tooltip ?? status}>
      <span className={`w-3 shrink-0 text-center font-mono text-[11.5px] font-semibold ${known?.tone ?? "text-cx-text-2"}`}>{status}</span>
    </Tooltip>
  );
}

/** "+added" in green and "−removed" in red; in file rows "+0" shows when both are 0. */
export function Counts({ added, removed, zeroShown = true }: { added: number; removed: number; zeroShown?: boolean }) {
  return (
    <span className="shrink-0 font-mono text-[11.5px] tabular-nums">
      {(added > 0 || (zeroShown && removed === 0)) && <span className="text-cx-green">+{added.toLocaleString()}</span>}
      {removed > 0 && <span className="ml-1 text-cx-red">−{removed.toLocaleString()}</span>}
    </span>
  );
}
