// The one-line texts of the collaboration tools an agent calls ("Sending to …", "Waited for …").

import { collaborationTool } from "../../model/transcript";
import type { ItemEntry } from "../../model/transcript/types";
import { isObject, type Fields } from "../../shared/fields";
import type { CollabLookup } from "./lookup";

const str = (value: unknown): string => (typeof value === "string" ? value : "");
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** A tool's input or output as an object: given as one, or as JSON text of one. */
export function jsonObject(value: unknown): Fields | null {
  if (isObject(value)) return value;
  if (typeof value !== "string") return null;
  const text = value.trim();
  if (!text.startsWith("{")) return null;
  try {
    const parsed: unknown = JSON.parse(text);
    return isObject(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

const quoted = (title: string) => `\u201c${title}\u201d`;

function namedChat(agent: string, title: string): string {
  return title === "" ? agent : `${agent} — ${quoted(title)}`;
}

/** Whom a send, read or cancel call is about. */
function targetOf(input: Fields, output: Fields | null, handleField: "to" | "handle", lookup: CollabLookup): string {
  const named = [output?.to, output?.status, output?.session].find((v) => isObject(v) && str(v.title) !== "");
  if (isObject(named)) return namedChat(lookup.agentName(str(named.agent_id)), str(named.title));
  const handle = str(input[handleField]).trim();
  if (handle === "") return "a chat";
  if (handle === "parent") return "the parent chat";
  const chat = lookup.chat(handle);
  if (chat !== null) {
    const agentId = str(chat.session.agent_info?.id);
    return namedChat(lookup.agentName(agentId), str(chat.session.title));
  }
  return handle;
}

function watchedWords(input: Fields): string {
  const list = Array.isArray(input.watch) ? input.watch : Array.isArray(input.handles) ? input.handles : [];
  if (list.length === 0) return "messages";
  return list.length === 1 ? "a chat" : `${list.length} chats`;
}

function countOf(output: Fields | null, ...fields: string[]): number | null {
  for (const field of fields) {
    const list = output?.[field];
    if (Array.isArray(list)) return list.length;
  }
  return null;
}

/** The line of a collaboration tool call other than `dispatch`, or null when it is none. */
export function collabToolText(entry: ItemEntry, lookup: CollabLookup): string | null {
  const p = entry.payload;
  const tool = collaborationTool(p.name, p.kind);
  if (tool === null || tool === "dispatch") return null;
  const input = jsonObject(p.input) ?? {};
  const output = jsonObject(p.output);
  const running = entry.streaming;
  switch (tool) {
    case "send": {
      const target = targetOf(input, output, "to", lookup);
      return running ? `Sending to ${target}` : `Sent to ${target}`;
    }
    case "wait": {
      const what = watchedWords(input);
      if (running) return `Waiting for ${what}…`;
      const events = countOf(output, "events", "changes");
      return events === null ? `Waited for ${what}` : `Waited for ${what}: ${plural(events, "event", "events")}`;
    }
    case "read":
      return `Read ${targetOf(input, output, "handle", lookup)}`;
    case "cancel":
      return `Cancelled ${targetOf(input, output, "handle", lookup)}`;
    case "agents_list": {
      const n = countOf(output, "agents");
      return n === null ? "Listed agents" : `Listed ${plural(n, "agent", "agents")}`;
    }
    case "chats_list": {
      const n = countOf(output, "chats");
      return n === null ? "Listed chats" : `Listed ${plural(n, "chat", "chats")}`;
    }
    default:
      return null;
  }
}
