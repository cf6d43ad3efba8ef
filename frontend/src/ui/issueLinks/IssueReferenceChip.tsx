// An issue carried by a message: a chip with the provider's icon, key and title, whose popover
// tells what the agent received of it.

import { useMemo } from "react";
import { ReferenceChip } from "../controls/ReferenceChip";
import { IssueStateIcon } from "./IssueStateIcon";
import { fetchedTime, issueDisplayKey, openLabel, parseIssueText, receivedSummary, type IssueReference } from "./parse";

// The state at fetch time is not kept: chips show GitHub issues as open and Linear ones as not started.
const chipState = (provider: string) => (provider === "github" ? "open" : "unstarted");

export function IssueReferenceChip({ reference, now = Date.now() }: { reference: IssueReference; now?: number }) {
  const parsed = useMemo(() => parseIssueText(reference.text ?? ""), [reference.text]);
  const icon = <IssueStateIcon provider={reference.provider} state={chipState(reference.provider)} />;
  return (
    <ReferenceChip
      toggleId={`issue-${reference.provider}-${reference.key}`}
      label={`${reference.key} ${reference.title}: what the agent received`}
      icon={icon}
      name={<span className="shrink-0 font-mono">{reference.key}</span>}
      title={reference.title}
      source={
        <>
          {icon}
          <span className="font-mono text-[12px] text-cx-text-2">{issueDisplayKey(reference)}</span>
        </>
      }
      url={reference.url}
      openLabel={openLabel(reference.provider)}
      body={<p className="mt-1 text-cx-text-2">{parsed.excerpt !== "" ? parsed.excerpt : "No description."}</p>}
      footer={
        <>
          <span>What the agent received: {receivedSummary(parsed)}</span>
          <span className="ml-auto shrink-0">fetched {fetchedTime(reference.fetched_at_ms, now)}</span>
        </>
      }
    />
  );
}
