// A Slack thread carried by a message: a chip with the Slack mark, the channel and the title, whose
// popover shows the start of the thread and what the agent received of it.

import { useMemo } from "react";
import { fetchedTime } from "../issueLinks/parse";
import type { SlackReference } from "../../model/mentions/mentions";
import { ReferenceChip } from "../controls/ReferenceChip";
import { SlackLogo } from "./SlackLogo";
import { receivedCount, textKb, threadExcerpt } from "./thread";

export type SlackReferenceChipProps = { reference: SlackReference; now?: number };

export function SlackReferenceChip({ reference, now = Date.now() }: SlackReferenceChipProps) {
  const { excerpt, received } = useMemo(() => threadExcerpt(reference.text), [reference.text]);
  return (
    <ReferenceChip
      toggleId={`slack-${reference.url}`}
      label={`Slack ${reference.channel}: ${reference.title}: what the agent received`}
      icon={<SlackLogo size={13} />}
      name={<span className="shrink-0 font-medium">{reference.channel}</span>}
      title={reference.title}
      source={
        <>
          <SlackLogo size={14} />
          <span className="text-[12px] font-medium text-cx-text-2">{reference.channel}</span>
        </>
      }
      url={reference.url}
      openLabel="Open in Slack"
      body={excerpt !== "" && <p className="mt-1 whitespace-pre-line text-cx-text-2">{excerpt}</p>}
      footer={`What the agent received: ${receivedCount(received, reference.message_count)} · ${textKb(reference.text)} KB · fetched ${fetchedTime(reference.fetched_at_ms, now)}`}
    />
  );
}
