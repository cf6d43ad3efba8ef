// The issue a chat is tied to, in the chat header: its live state and its pull request.

import { openExternal } from "../../platform/bridge/links";
import { IssueStateIcon, NoStateIcon } from "./IssueStateIcon";
import { openLabel } from "./parse";

export type ChatIssue = {
  provider: string;
  key: string;
  title: string;
  url: string;
  pr?: { number: number; state: string; url: string } | null;
};

export type LiveIssueState = { state: string; label: string };

/** What the chip shows as one text, which the chat header measures when it narrows. */
export function issueChipText(issue: ChatIssue, live: LiveIssueState | null): string {
  const pr = issue.pr ?? null;
  return [issue.key, live?.label ?? "", pr === null ? "" : `\u2192 PR #${pr.number}`, pr === null || pr.state === "open" ? "" : pr.state].filter((part) => part !== "").join(" ");
}

export function IssueChip({ issue, live }: { issue: ChatIssue; live?: LiveIssueState | null }) {
  const pr = issue.pr ?? null;
  const open = (url: string) => void openExternal(url).catch(() => {});
  return (
    <div className="inline-flex h-6 items-center overflow-hidden rounded-md border border-cx-border text-[12px] text-cx-text-2">
      <button
        type="button"
        title={`${issue.title} \u2014 ${openLabel(issue.provider)}`}
        onClick={() => open(issue.url)}
        className="inline-flex h-full items-center gap-1.5 px-2 hover:bg-cx-chip"
      >
        {live == null ? <NoStateIcon /> : <IssueStateIcon provider={issue.provider} state={live.state} />}
        <span className="font-mono">{issue.key}</span>
        {live != null && <span>{live.label}</span>}
      </button>
      {pr !== null && (
        <button
          type="button"
          title={`Pull request #${pr.number}${pr.state === "open" ? "" : `, ${pr.state}`} \u2014 open on the forge`}
          onClick={() => open(pr.url)}
          className="inline-flex h-full items-center gap-1 border-l border-cx-border px-2 hover:bg-cx-chip"
        >
          <span aria-hidden="true">{"\u2192"}</span>
          <span>PR #{pr.number}</span>
          {pr.state !== "open" && <span className={pr.state === "merged" ? "text-cx-green" : undefined}>{pr.state}</span>}
        </button>
      )}
    </div>
  );
}
