// An issue carried by a message: a chip with the provider's icon, key and title, whose popover
// tells what the agent received of it.

import { ExternalLink } from "lucide-react";
import { useMemo, useState } from "react";
import { openExternal } from "../bridge/links";
import { Popover } from "../ui/Popover";
import { IssueStateIcon } from "./IssueStateIcon";
import { fetchedTime, issueDisplayKey, openLabel, parseIssueText, receivedSummary, type IssueReference } from "./parse";

// The state at fetch time is not kept: chips show GitHub issues as open and Linear ones as not started.
const chipState = (provider: string) => (provider === "github" ? "open" : "unstarted");

export function IssueReferenceChip({ reference, now = Date.now() }: { reference: IssueReference; now?: number }) {
  const [open, setOpen] = useState(false);
  const parsed = useMemo(() => parseIssueText(reference.text ?? ""), [reference.text]);
  const toggleId = `issue-${reference.provider}-${reference.key}`;
  const anchor = (
    <button
      type="button"
      data-cx-popover-toggle={toggleId}
      aria-label={`${reference.key} ${reference.title}: what the agent received`}
      aria-expanded={open}
      onClick={(event) => {
        event.stopPropagation();
        setOpen((v) => !v);
      }}
      className="inline-flex h-6 max-w-full items-center gap-1.5 rounded-md border border-cx-border px-2 text-[12px] text-cx-text-2 hover:bg-cx-chip"
    >
      <IssueStateIcon provider={reference.provider} state={chipState(reference.provider)} />
      <span className="shrink-0 font-mono">{reference.key}</span>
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
          <IssueStateIcon provider={reference.provider} state={chipState(reference.provider)} />
          <span className="font-mono text-[12px] text-cx-text-2">{issueDisplayKey(reference)}</span>
          <button
            type="button"
            className="ml-auto inline-flex items-center gap-1 text-[12px] text-cx-blue hover:underline"
            onClick={() => void openExternal(reference.url).catch(() => {})}
          >
            {openLabel(reference.provider)}
            <ExternalLink className="size-3" aria-hidden="true" />
          </button>
        </div>
        <div className="mt-2 font-semibold">{reference.title}</div>
        <p className="mt-1 text-cx-text-2">{parsed.excerpt !== "" ? parsed.excerpt : "No description."}</p>
        <div className="mt-3 flex items-center gap-2 border-t border-cx-border-soft pt-2 text-[11.5px] text-cx-text-3">
          <span>What the agent received: {receivedSummary(parsed)}</span>
          <span className="ml-auto shrink-0">fetched {fetchedTime(reference.fetched_at_ms, now)}</span>
        </div>
      </div>
    </Popover>
  );
}
