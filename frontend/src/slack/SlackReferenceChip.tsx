// A Slack thread carried by a message: a chip with the Slack mark, the channel and the title, whose
// popover shows the start of the thread and what the agent received of it.

import { ExternalLink } from "lucide-react";
import { useMemo, useState } from "react";
import { openExternal } from "../bridge/links";
import { fetchedTime } from "../issueLinks/parse";
import type { SlackReference } from "../mentions/mentions";
import { Popover } from "../ui/Popover";
import { SlackLogo } from "./SlackLogo";
import { receivedCount, textKb, threadExcerpt } from "./thread";

export type SlackReferenceChipProps = { reference: SlackReference; now?: number };

export function SlackReferenceChip({ reference, now = Date.now() }: SlackReferenceChipProps) {
  const [open, setOpen] = useState(false);
  const { excerpt, received } = useMemo(() => threadExcerpt(reference.text), [reference.text]);
  const toggleId = `slack-${reference.url}`;
  const anchor = (
    <button
      type="button"
      data-cx-popover-toggle={toggleId}
      aria-label={`Slack ${reference.channel}: ${reference.title}: what the agent received`}
      aria-expanded={open}
      onClick={(event) => {
        event.stopPropagation();
        setOpen((v) => !v);
      }}
      className="inline-flex h-6 max-w-full items-center gap-1.5 rounded-md border border-cx-border px-2 text-[12px] text-cx-text-2 hover:bg-cx-chip"
    >
      <SlackLogo size={13} />
      <span className="shrink-0 font-medium">{reference.channel}</span>
      <span className="truncate">{reference.title}</span>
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
          <SlackLogo size={14} />
          <span className="text-[12px] font-medium text-cx-text-2">{reference.channel}</span>
          <button
            type="button"
            className="ml-auto inline-flex items-center gap-1 text-[12px] text-cx-blue hover:underline"
            onClick={() => void openExternal(reference.url).catch(() => {})}
          >
            Open in Slack
            <ExternalLink className="size-3" aria-hidden="true" />
          </button>
        </div>
        <div className="mt-2 font-semibold">{reference.title}</div>
        {excerpt !== "" && <p className="mt-1 whitespace-pre-line text-cx-text-2">{excerpt}</p>}
        <div className="mt-3 border-t border-cx-border-soft pt-2 text-[11.5px] text-cx-text-3">
          {`What the agent received: ${receivedCount(received, reference.message_count)} · ${textKb(reference.text)} KB · fetched ${fetchedTime(reference.fetched_at_ms, now)}`}
        </div>
      </div>
    </Popover>
  );
}
