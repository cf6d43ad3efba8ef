// The card of a child chat that this chat started: its agent, title and state, how long it has
// run, what an idle child last said, and the way into its chat.

import type { ChildBlock } from "../../model/transcript/types";
import { useAttention } from "../../model/attention/store";
import { AgentIcon } from "../../ui/controls/AgentIcon";
import { useNow } from "../../shared/time/clocks";
import { formatDuration } from "../../shared/time/words";
import { childCard, type ChildLive, type ChildMessages, type ChildState } from "./child";
import type { CollabLookup } from "./lookup";

export type ChildCardProps = {
  block: ChildBlock;
  /** What the child's messages to this chat last said, by the child's session id. */
  messages: ReadonlyMap<string, ChildMessages>;
  lookup: CollabLookup;
  /** This chat's machine: a child on the same machine opens there when no list knows it yet. */
  hostId: string;
};

const STATE_LOOK: Record<ChildState, string> = {
  "starting…": "cx-shimmer text-cx-text-2",
  working: "cx-shimmer text-cx-text-2",
  "needs you": "text-cx-orange",
  failed: "text-cx-red",
  idle: "text-cx-text-3",
};

const str = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);
const num = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

export function ChildCard({ block, messages, lookup, hostId }: ChildCardProps) {
  const first = childCard(block.entry, undefined, null);
  const known = first.handle !== "" || first.sessionId !== "" ? lookup.chat(first.handle !== "" ? first.handle : first.sessionId) : null;
  const attention = useAttention({ hostId: known?.hostId ?? hostId, sessionId: known?.session.id ?? first.sessionId });
  const live: ChildLive | null =
    known === null && attention === undefined
      ? null
      : {
          state: attention?.activity ?? str(known?.session.state),
          errored: attention?.errored === true,
          title: attention?.title ?? str(known?.session.title),
          lastActivityMs: num(known?.session.last_activity_ms) ?? (attention !== undefined && attention.lastActivityMs > 0 ? attention.lastActivityMs : null),
        };
  const card = childCard(block.entry, first.sessionId === "" ? undefined : messages.get(first.sessionId), live);
  const now = useNow(1000, { enabled: card.endMs === null && card.startMs !== null, alignTo: card.startMs ?? undefined });
  const agent = lookup.agentName(card.agentId);
  const title = card.title !== "" ? card.title : agent;
  const elapsed = card.startMs === null ? null : formatDuration((card.endMs ?? Math.max(now, card.startMs)) - card.startMs);
  const open = lookup.open;
  const target = known !== null ? { hostId: known.hostId, sessionId: known.session.id } : card.otherMachine || card.sessionId === "" ? null : { hostId, sessionId: card.sessionId };
  const canOpen = target !== null && open !== undefined;
  return (
    <button
      type="button"
      data-child-state={card.state}
      aria-label={`${agent} — ${title}: ${card.state}${canOpen ? ". Open the chat" : ""}`}
      disabled={!canOpen}
      onClick={() => target !== null && open?.(target.hostId, target.sessionId)}
      className="flex w-full max-w-[560px] min-w-0 flex-col gap-0.5 rounded-lg border border-cx-border px-3 py-2 text-left text-[13px] enabled:hover:bg-cx-chip disabled:cursor-default"
    >
      <span className="flex w-full min-w-0 items-center gap-1.5">
        <AgentIcon info={lookup.agentInfo(card.agentId)} label={agent} />
        <span className="shrink-0 text-cx-text-2">{agent}</span>
        <span className="min-w-0 truncate font-medium">{title}</span>
        {card.otherMachine && card.machineName !== "" && <span className="shrink-0 text-cx-text-3">· {card.machineName}</span>}
      </span>
      <span className="flex items-center gap-2 text-[12px]">
        <span className={STATE_LOOK[card.state]}>{card.state}</span>
        {elapsed !== null && <span className="text-cx-text-3 tabular-nums">{elapsed}</span>}
      </span>
      {card.lastText !== null && <span className="line-clamp-2 text-[12.5px] text-cx-text-2">{card.lastText}</span>}
    </button>
  );
}
