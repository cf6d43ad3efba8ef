// Skills that agents already have of their own, grouped by who has them. In the Skills tab a chip
// found in a folder can be shared with every agent; the setup wizard shows the same groups without
// that button.

import { Plus } from "lucide-react";
import { chipClass, IconButton } from "../../ui/controls/Button";
import { Spinner } from "../../ui/controls/indicators";
import { Tooltip } from "../../ui/controls/Tooltip";
import { capitalised, type FoundChip, type FoundGroup } from "./model";

export type ShareControl = { running: string | null; onShare: (chip: FoundChip) => void };

const chipKey = (chip: FoundChip) => `${chip.machine}\u0000${chip.origin}\u0000${chip.name}`;

export function FoundGroups({ groups, share }: { groups: readonly FoundGroup[]; share?: ShareControl }) {
  return (
    <ul>
      {groups.map((group) => (
        <li key={group.label} data-testid="found-group" className="flex flex-wrap items-center gap-1.5 border-t border-cx-border-soft py-2">
          <span className="mr-1 text-[12.5px] text-cx-text-2">{group.label}</span>
          {group.chips.map((chip) => {
            const key = chipKey(chip);
            const running = share?.running === key;
            return (
              <span key={key} className={`${chipClass} pr-1`}>
                <Tooltip content={<span className="whitespace-pre-line">{`${capitalised(chip.origin)}\n${chip.description}`}</span>}>
                  <span tabIndex={0}>{chip.name}</span>
                </Tooltip>
                {share !== undefined && chip.shareFrom !== null && (
                  <Tooltip content="Share with every agent" disabled={share.running !== null}>
                    <IconButton
                      variant="square"
                      size={22}
                      tone="text-3"
                      label={`Share ${chip.name} with every agent`}
                      disabled={share.running !== null}
                      onClick={() => share.onShare(chip)}
                    >
                      {running ? <Spinner className="size-3" /> : <Plus className="size-3" aria-hidden />}
                    </IconButton>
                  </Tooltip>
                )}
              </span>
            );
          })}
        </li>
      ))}
    </ul>
  );
}

export { chipKey };
