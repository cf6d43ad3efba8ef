// Another chat that a message carried to the agent: a chip with the chat's agent and title, whose
// popover shows what the agent received of it and opens the chat when the page knows it.

import { useId, useState } from "react";
import { isObject } from "../../shared/fields";
import { AgentIcon } from "../../ui/controls/AgentIcon";
import { Popover } from "../../ui/controls/Popover";
import { fetchedTime } from "../../ui/issueLinks/parse";
import { textKb } from "../../ui/slack/thread";
import type { CollabLookup } from "./lookup";

export type ChatReference = { agentId: string; sessionId: string; handle: string; title: string; machineName: string; text: string; fetchedAtMs: number | null };

const EXCERPT_CHARS = 360;

const str = (value: unknown): string => (typeof value === "string" ? value : "");

/** A `chat_reference` part, or null when it lacks its title or text. */
export function decodeChatReference(part: unknown): ChatReference | null {
  if (!isObject(part) || typeof part.title !== "string" || typeof part.text !== "string") return null;
  const at = part.fetched_at_ms;
  return {
    agentId: str(part.agent_id),
    sessionId: str(part.session_id),
    handle: str(part.handle),
    title: part.title,
    machineName: str(part.machine_name),
    text: part.text,
    fetchedAtMs: typeof at === "number" && Number.isFinite(at) ? at : null,
  };
}

/** The end of what the agent received: its heading line dropped, blank lines folded, the last 360 characters. */
export function chatExcerpt(text: string): string {
  let body = text;
  if (body.startsWith("[Chat ")) {
    const cut = body.indexOf("\n");
    body = cut < 0 ? "" : body.slice(cut + 1).trimStart();
  }
  body = body.replace(/(?:\r?\n){2,}/g, "\n").trim();
  if (body.length > EXCERPT_CHARS) body = `…${body.slice(body.length - EXCERPT_CHARS).trimStart()}`;
  return body;
}

export function ChatReferenceChip({ part, lookup, now = Date.now() }: { part: ChatReference; lookup: CollabLookup; now?: number }) {
  const [open, setOpen] = useState(false);
  const toggleId = `chat-ref-${useId()}`;
  const agent = lookup.agentName(part.agentId);
  const info = lookup.agentInfo(part.agentId);
  const known = lookup.chat(part.sessionId !== "" ? part.sessionId : part.handle);
  const opener = lookup.open;
  const excerpt = chatExcerpt(part.text);
  const anchor = (
    <button
      type="button"
      data-cx-popover-toggle={toggleId}
      aria-label={`${part.title}: what the agent received`}
      aria-expanded={open}
      onClick={(event) => {
        event.stopPropagation();
        setOpen((v) => !v);
      }}
      className="inline-flex h-6 max-w-full items-center gap-1.5 rounded-md border border-cx-border px-2 text-[12px] text-cx-text-2 hover:bg-cx-chip"
    >
      <AgentIcon info={info} label={agent} size={13} />
      <span className="truncate">{part.title}</span>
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
          <AgentIcon info={info} label={agent} />
          <span className="text-[12px] font-medium text-cx-text-2">{part.machineName !== "" ? `${agent} on ${part.machineName}` : agent}</span>
          {known !== null && opener !== undefined && (
            <button
              type="button"
              className="ml-auto text-[12px] text-cx-blue hover:underline"
              onClick={() => {
                setOpen(false);
                opener(known.hostId, known.session.id);
              }}
            >
              Open chat
            </button>
          )}
        </div>
        <div className="mt-2 font-semibold">{part.title}</div>
        {excerpt !== "" && <p className="mt-1 whitespace-pre-line text-cx-text-2">{excerpt}</p>}
        <div className="mt-3 border-t border-cx-border-soft pt-2 text-[11.5px] text-cx-text-3">
          {`Read-only · ${textKb(part.text)} KB${part.fetchedAtMs !== null ? ` · fetched ${fetchedTime(part.fetchedAtMs, now)}` : ""}`}
        </div>
      </div>
    </Popover>
  );
}
