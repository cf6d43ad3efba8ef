// The side panel's rows of the chats this chat exchanged messages with: the chat's state when the
// page knows it, its agent and title, and how many messages went between them. A chat the page
// does not know opens to the last messages instead.

import { ChevronDown, ChevronRight } from "lucide-react";
import { useState } from "react";
import { useAttention } from "../../model/attention/store";
import { AgentIcon } from "../../ui/controls/AgentIcon";
import { Dot, Spinner } from "../../ui/controls/indicators";
import { Tooltip } from "../../ui/controls/Tooltip";
import type { CollabLookup } from "./lookup";
import type { PeerSummary, RecentMessage } from "./summary";

const exchanged = (n: number) => `${n} ${n === 1 ? "message" : "messages"} exchanged`;

/** The peers that get a row of their own: not the chat's parent, nor one of its children. */
export function peerRowsOf(peers: readonly PeerSummary[], parentSessionId: string | null, childSessionIds: ReadonlySet<string>): readonly PeerSummary[] {
  const rows = peers.filter((p) => p.sessionId !== parentSessionId && !childSessionIds.has(p.sessionId));
  return rows.length === peers.length ? peers : rows;
}

function recentLine(message: RecentMessage, agent: string): string {
  if (message.direction === "in") return `${agent}: ${message.text}`;
  return `${message.human ? "You" : "This chat"}: ${message.text}`;
}

function PeerRow({ summary, lookup }: { summary: PeerSummary; lookup: CollabLookup }) {
  const [open, setOpen] = useState(false);
  const known = lookup.chat(summary.handle);
  const attention = useAttention({ hostId: known?.hostId ?? "", sessionId: known?.session.id ?? "" });
  const agent = lookup.agentName(summary.peer.agentId);
  const title = summary.peer.title !== "" ? summary.peer.title : agent;
  const machine = summary.peer.machineName !== "" ? ` on ${summary.peer.machineName}` : "";
  const state = known === null ? null : (attention?.activity ?? (typeof known.session.state === "string" ? known.session.state : null));
  const opens = known !== null && lookup.open !== undefined;
  const mark =
    known === null ? null : state === "running" ? (
      <Spinner className="size-2.5 text-cx-text-3" />
    ) : state === "requires_action" ? (
      <Dot className="bg-cx-orange" label="Needs you" />
    ) : (
      <Dot className="bg-transparent" />
    );
  return (
    <li>
      <Tooltip content={`${agent} — ${title}${machine} · ${exchanged(summary.count)}`}>
        <button
          type="button"
          aria-expanded={opens ? undefined : open}
          onClick={() => (opens ? lookup.open?.(known.hostId, known.session.id) : setOpen((o) => !o))}
          className="flex w-full min-w-0 items-center gap-1.5 rounded px-1 py-0.5 text-left text-[12.5px] hover:bg-cx-chip"
        >
          {mark}
          <AgentIcon info={lookup.agentInfo(summary.peer.agentId)} label={agent} />
          <span className="min-w-0 truncate">{title}</span>
          <span aria-label={exchanged(summary.count)} className="ml-auto shrink-0 text-[11.5px] text-cx-text-3 tabular-nums">
            {summary.count}
          </span>
          {!opens && (open ? <ChevronDown aria-hidden="true" className="size-3 shrink-0" /> : <ChevronRight aria-hidden="true" className="size-3 shrink-0" />)}
        </button>
      </Tooltip>
      {open && !opens && (
        <ul className="mt-1 mb-2 flex flex-col gap-1 pl-5 text-[12px] text-cx-text-2">
          {summary.recent.map((message, i) => (
            <li key={i} className="line-clamp-3 break-words">
              {recentLine(message, agent)}
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

export function PeerRows({ peers, lookup }: { peers: readonly PeerSummary[]; lookup: CollabLookup }) {
  return (
    <>
      {peers.map((summary) => (
        <PeerRow key={summary.handle} summary={summary} lookup={lookup} />
      ))}
    </>
  );
}
