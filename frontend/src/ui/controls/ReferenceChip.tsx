// Something a message carried to the agent (an issue, a Slack thread): a chip with an icon, a short
// name and the title, whose popover shows the start of the text, a way to open the source, and what
// the agent received of it.

import { ExternalLink } from "lucide-react";
import { useId, useState, type ReactNode } from "react";
import { openExternal } from "../../platform/bridge/links";
import { Popover } from "./Popover";

export type ReferenceChipProps = {
  /** Unique on the page: ties the chip to its popover. */
  toggleId: string;
  /** The chip's accessible name. */
  label: string;
  icon: ReactNode;
  /** The short name before the title on the chip ("#general", "ENG-12"). */
  name: ReactNode;
  title: string;
  /** The icon and name at the top of the popover. */
  source: ReactNode;
  url: string;
  /** The open link's text ("Open in Slack"). */
  openLabel: string;
  /** Between the title and the footer. */
  body: ReactNode;
  /** The footer line: what the agent received. */
  footer: ReactNode;
};

export function ReferenceChip({ toggleId: base, label, icon, name, title, source, url, openLabel, body, footer }: ReferenceChipProps) {
  const [open, setOpen] = useState(false);
  // Two messages may cite the same issue or thread: each chip's toggle is its own.
  const toggleId = `${base}-${useId()}`;
  const anchor = (
    <button
      type="button"
      data-cx-popover-toggle={toggleId}
      aria-label={label}
      aria-expanded={open}
      onClick={(event) => {
        event.stopPropagation();
        setOpen((v) => !v);
      }}
      className="inline-flex h-6 max-w-full items-center gap-1.5 rounded-md border border-cx-border px-2 text-[12px] text-cx-text-2 hover:bg-cx-chip"
    >
      {icon}
      {name}
      <span className="truncate">{title}</span>
    </button>
  );
  return (
    <Popover open={open} onOpenChange={setOpen} anchor={anchor} toggleId={toggleId} className="border-none bg-transparent shadow-none">
      <div
        role="group"
        aria-label="What the agent received"
        style={{ width: "min(470px, calc(100vw - 24px))" }}
        className="rounded-[10px] border border-cx-card-border bg-cx-card p-3 text-[13px] shadow-cx-pop"
      >
        <div className="flex items-center gap-2">
          {source}
          <button
            type="button"
            className="ml-auto inline-flex items-center gap-1 text-[12px] text-cx-blue hover:underline"
            onClick={() => void openExternal(url).catch(() => {})}
          >
            {openLabel}
            <ExternalLink className="size-3" aria-hidden="true" />
          </button>
        </div>
        <div className="mt-2 font-semibold">{title}</div>
        {body}
        <div className="mt-3 flex items-center gap-2 border-t border-cx-border-soft pt-2 text-[11.5px] text-cx-text-3">{footer}</div>
      </div>
    </Popover>
  );
}
