// One agent-to-agent message in the transcript: who wrote to whom, the text, and how its delivery
// stands, with the actions that fit that state (reply, retry, check, send a copy).

import { AlertTriangle, Clock, Pause } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { AgentMessageEntry, Receipt } from "../../model/transcript/types";
import { StreamingMarkdownText } from "../../ui/markdown";
import { Tooltip } from "../../ui/controls/Tooltip";
import { deliveryStatus, type DeliveryKind } from "./delivery";
import type { CollabLookup } from "./lookup";
import type { MessageActions } from "./useMessageActions";
import { peerLabel, readPeer, type PeerView } from "./peers";

const FRESH_MS = 3000;

export type AgentMessageRowProps = {
  entry: AgentMessageEntry;
  lookup: CollabLookup;
  actions: MessageActions | null;
};

const KIND_LOOK: Record<DeliveryKind, { className: string; icon: ReactNode }> = {
  pending: { className: "text-cx-text-3", icon: <Clock aria-hidden="true" className="size-3 shrink-0" /> },
  paused: { className: "text-cx-text-2", icon: <Pause aria-hidden="true" className="size-3 shrink-0" /> },
  uncertain: { className: "text-cx-orange", icon: <AlertTriangle aria-hidden="true" className="size-3 shrink-0" /> },
  failed: { className: "text-cx-red", icon: <AlertTriangle aria-hidden="true" className="size-3 shrink-0" /> },
};

/** A peer's label; a button that opens its chat when the page knows that chat. */
function PeerName({ peer, thisMachine, lookup }: { peer: PeerView; thisMachine: string; lookup: CollabLookup }) {
  const label = peerLabel(peer, lookup.agentName(peer.agentId), thisMachine);
  const known = peer.handle === "" ? null : lookup.chat(peer.handle);
  const open = lookup.open;
  if (known === null || open === undefined) {
    return (
      <span title={label.tooltip} className="min-w-0 truncate">
        {label.text}
      </span>
    );
  }
  return (
    <button
      type="button"
      aria-label={`Open ${label.tooltip}`}
      title={label.tooltip}
      onClick={() => open(known.hostId, known.session.id)}
      className="min-w-0 truncate text-cx-text-2 hover:text-cx-text hover:underline"
    >
      {label.text}
    </button>
  );
}

function ActionButton({ children, onClick, disabled }: { children: ReactNode; onClick: () => void; disabled: boolean }) {
  return (
    <button type="button" disabled={disabled} onClick={onClick} className="shrink-0 text-cx-blue hover:underline disabled:cursor-default disabled:opacity-50 disabled:hover:no-underline">
      {children}
    </button>
  );
}

/** The receipt a row shows: its own, or what Check delivery answered until its own changes. */
function useShownReceipt(own: Receipt | undefined): [Receipt | undefined, (r: Receipt) => void] {
  const [checked, setChecked] = useState<{ over: Receipt | undefined; receipt: Receipt } | null>(null);
  const shown = checked !== null && checked.over === own ? checked.receipt : own;
  return [shown, (receipt) => setChecked({ over: own, receipt })];
}

function DeliveryLine({ entry, lookup, actions }: AgentMessageRowProps) {
  const [receipt, setChecked] = useShownReceipt(entry.delivery);
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const running = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const status = deliveryStatus(receipt);
  if (status === null) return null;
  const look = KIND_LOOK[status.kind];
  const outgoing = entry.direction === "out";
  const human = entry.human === true;
  const target = readPeer(entry.to);
  const known = target.handle === "" ? null : lookup.chat(target.handle);
  const open = lookup.open;

  // One action at a time: a second press while one runs does nothing.
  const run = (action: () => Promise<unknown>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    void action().finally(() => {
      running.current = false;
      if (mounted.current) setBusy(false);
    });
  };
  const withEntry = { ...entry, ...(receipt !== undefined ? { delivery: receipt } : {}) };
  const buttons: ReactNode[] = [];
  if (outgoing && actions !== null) {
    if (status.kind === "failed" && human) {
      buttons.push(
        <ActionButton key="retry" disabled={busy} onClick={() => run(() => actions.retry(withEntry))}>
          Retry
        </ActionButton>,
      );
    } else if (status.kind === "uncertain" && entry.messageId !== undefined) {
      buttons.push(
        <ActionButton
          key="check"
          disabled={busy}
          onClick={() =>
            run(async () => {
              const answer = await actions.check(withEntry);
              if (answer !== null && mounted.current) setChecked(answer);
            })
          }
        >
          Check delivery
        </ActionButton>,
      );
      if (known !== null && open !== undefined) {
        buttons.push(
          <ActionButton key="open" disabled={false} onClick={() => open(known.hostId, known.session.id)}>
            Open chat
          </ActionButton>,
        );
      }
      if (human && !confirming) {
        buttons.push(
          <ActionButton key="again" disabled={busy} onClick={() => setConfirming(true)}>
            Send again…
          </ActionButton>,
        );
      }
    }
  }
  return (
    <div className={`flex flex-col gap-1 ${outgoing ? "items-end" : "items-start"}`}>
      <div data-delivery={status.kind} className={`flex max-w-full min-w-0 flex-wrap items-center gap-x-2 gap-y-0.5 text-[12px] ${look.className}`}>
        <span className="inline-flex min-w-0 items-center gap-1">
          {look.icon}
          <span className="shrink-0">{status.label}</span>
          {status.reason !== null && (
            <Tooltip content={status.reason}>
              <span tabIndex={0} className="max-w-[280px] truncate">
                {status.reason}
              </span>
            </Tooltip>
          )}
        </span>
        {buttons}
      </div>
      {confirming && actions !== null && (
        <div role="group" aria-label="Send a new copy" className="flex max-w-[min(560px,85%)] flex-wrap items-center gap-2 rounded-md border border-cx-border px-2.5 py-1.5 text-[12px] text-cx-text-2">
          <span>It may already have arrived; a copy could reach it twice.</span>
          <ActionButton
            disabled={busy}
            onClick={() =>
              run(async () => {
                await actions.sendCopy(withEntry);
                if (mounted.current) setConfirming(false);
              })
            }
          >
            Send copy
          </ActionButton>
          <ActionButton disabled={busy} onClick={() => setConfirming(false)}>
            Cancel
          </ActionButton>
        </div>
      )}
    </div>
  );
}

export function AgentMessageRow({ entry, lookup, actions }: AgentMessageRowProps) {
  // Only a message that has just arrived enters with a motion, not one of a loaded history.
  const [fresh] = useState(() => entry.atMs !== undefined && Date.now() - entry.atMs < FRESH_MS);
  const from = readPeer(entry.from);
  const to = readPeer(entry.to);
  const outgoing = entry.direction === "out";
  const human = entry.human === true;
  const arrow = (
    <span aria-hidden="true" className="shrink-0">
      →
    </span>
  );
  const header = outgoing ? (
    <>
      <span className="shrink-0">{human ? "You" : lookup.agentName(from.agentId)}</span>
      {arrow}
      <PeerName peer={to} thisMachine={from.machineName} lookup={lookup} />
    </>
  ) : (
    <>
      {human && <span className="shrink-0">You in</span>}
      <PeerName peer={from} thisMachine={to.machineName} lookup={lookup} />
      {arrow}
      <span className="min-w-0 truncate">{lookup.agentName(to.agentId)}</span>
      {actions !== null && (
        <button
          type="button"
          aria-label={`Reply to ${from.title !== "" ? from.title : "this chat"}`}
          onClick={() => actions.reply(entry)}
          className="ml-auto shrink-0 text-cx-blue hover:underline"
        >
          Reply
        </button>
      )}
    </>
  );
  return (
    <div data-agent-message={entry.direction} className={`flex flex-col gap-1 ${outgoing ? "items-end" : "items-start"} ${fresh ? "cx-message-in" : ""}`}>
      <div className={`flex w-full max-w-[min(560px,85%)] min-w-0 items-center gap-1.5 text-[12px] text-cx-text-3 ${outgoing ? "justify-end" : ""}`}>{header}</div>
      <div
        data-bubble=""
        className={`max-w-[min(560px,85%)] rounded-2xl px-3 py-2 text-[14.5px] leading-[23px] ${outgoing ? "bg-cx-chip" : "border border-cx-border"}`}
      >
        <StreamingMarkdownText text={entry.text} />
      </div>
      <DeliveryLine entry={entry} lookup={lookup} actions={actions} />
    </div>
  );
}
