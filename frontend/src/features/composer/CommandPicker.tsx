// The "/" picker: the agent's slash commands that match what follows the slash.

import { isPhoneOrTablet } from "../../platform/bridge/platform";
import type { SlashCommand } from "../../model/drafts/content";

export function CommandPicker({
  matches,
  query,
  highlight,
  deferred,
  onHighlight,
  onChoose,
  listId,
}: {
  matches: readonly SlashCommand[];
  query: string;
  highlight: number;
  /** A turn runs and commands wait for its end. */
  deferred: boolean;
  onHighlight: (index: number) => void;
  onChoose: (name: string) => void;
  /** The list's element id; option n is `${listId}-${n}`. */
  listId?: string;
}) {
  return (
    <div className="flex flex-col overflow-hidden rounded-[10px] border border-cx-card-border bg-cx-card text-cx-text shadow-cx-pop">
      <div id={listId} role="listbox" aria-label="Commands" className="max-h-[252px] overflow-y-auto p-1">
        {matches.length === 0 ? (
          <p className="px-2 py-1 text-[12.5px] text-cx-text-3">Nothing matches /{query}</p>
        ) : (
          matches.map((command, i) => (
            <button
              key={command.name}
              type="button"
              role="option"
              id={listId === undefined ? undefined : `${listId}-${i}`}
              aria-selected={i === highlight}
              title={command.description}
              onMouseDown={(event) => event.preventDefault()}
              onMouseEnter={() => onHighlight(i)}
              onClick={() => onChoose(command.name)}
              className={`flex min-h-7 w-full min-w-0 items-center gap-2 rounded-md px-2 text-left text-[13px] ${i === highlight ? "bg-cx-chip" : ""}`}
            >
              <span className="shrink-0 font-mono">/{command.name}</span>
              {command.argument_hint !== undefined && <span className="shrink-0 font-mono text-[12px] text-cx-text-3">{command.argument_hint}</span>}
              {command.description !== undefined && <span className="min-w-0 truncate text-[12px] text-cx-text-3">{command.description}</span>}
            </button>
          ))
        )}
      </div>
      {(!isPhoneOrTablet || deferred) && (
        <div className="flex items-center gap-3 border-t border-cx-border-soft px-2.5 py-1 text-[11px] text-cx-text-3">
          {!isPhoneOrTablet && (
            <>
              <span>↑↓ navigate</span>
              <span>↵ insert</span>
              <span>esc dismiss</span>
            </>
          )}
          {deferred && <span className="ml-auto">Runs when the turn ends</span>}
        </div>
      )}
    </div>
  );
}
