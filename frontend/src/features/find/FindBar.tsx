// The bar under the chat header while find is open: the query, the counter and the three buttons.

import { ChevronDown, ChevronUp, Search, X } from "lucide-react";
import { useEffect, useRef } from "react";
import { IconButton } from "../../ui/controls/Button";
import { Tooltip } from "../../ui/controls/Tooltip";
import { counterText } from "./find";
import "./find.css";
import { FIND_INPUT_ATTRIBUTE, type FindState } from "./useFind";

export function FindBar({ find }: { find: FindState }) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const none = find.matches.length === 0;
  return (
    <div
      role="search"
      className="flex h-10 shrink-0 items-center gap-2 border-b border-cx-border-soft px-3"
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          find.closeFind();
        }
      }}
    >
      <Search aria-hidden="true" className="size-3.5 shrink-0 text-cx-icon" />
      <input
        ref={input}
        {...{ [FIND_INPUT_ATTRIBUTE]: "" }}
        aria-label="Find in chat"
        placeholder="Find in chat…"
        spellCheck={false}
        value={find.query}
        onChange={(event) => find.setQuery(event.target.value)}
        onKeyDown={(event) => {
          if (event.key !== "Enter" || event.nativeEvent.isComposing || event.keyCode === 229) return;
          event.preventDefault();
          if (event.shiftKey) find.previous();
          else find.next();
        }}
        className="h-7 min-w-0 flex-1 bg-transparent text-[13px] text-cx-text outline-none placeholder:text-cx-text-3"
      />
      <span aria-live="polite" className="shrink-0 text-[12px] text-cx-text-3 tabular-nums">
        {counterText(find.index, find.matches.length)}
      </span>
      <Tooltip content="Previous match (Shift+Enter)">
        <IconButton label="Previous match" disabled={none} onClick={find.previous}>
          <ChevronUp className="size-4" />
        </IconButton>
      </Tooltip>
      <Tooltip content="Next match (Enter)">
        <IconButton label="Next match" disabled={none} onClick={find.next}>
          <ChevronDown className="size-4" />
        </IconButton>
      </Tooltip>
      <Tooltip content="Close find (Escape)">
        <IconButton label="Close find" onClick={find.closeFind}>
          <X className="size-4" />
        </IconButton>
      </Tooltip>
    </div>
  );
}
