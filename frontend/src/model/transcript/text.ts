// Plain-text forms of entries and blocks (what find in chat searches) and the "Copy as Markdown"
// text of a whole chat.

import { isObject } from "../../shared/fields";
import type { AgentMessageEntry, ContentPart, Peer, TimelineEntry, TranscriptBlock, WorkedBlock } from "./types";

const textOf = (value: unknown): string => (typeof value === "string" ? value : "");

/** The compact JSON text of a value, or its string form when it cannot be serialised. */
export function jsonText(value: unknown): string {
  if (value === undefined) return "";
  try {
    const json = JSON.stringify(value);
    if (typeof json === "string") return json;
  } catch {
    // Cycles, big integers: the string form below.
  }
  return String(value);
}

export function contentText(
  content: readonly ContentPart[] | unknown,
  { separator = "\n", attachments = false }: { separator?: string; attachments?: boolean } = {},
): string {
  if (!Array.isArray(content)) return "";
  const parts: string[] = [];
  for (const part of content as ContentPart[]) {
    if (!isObject(part)) continue;
    switch (part.type) {
      case "text": {
        const text = textOf(part.text);
        if (text !== "" || attachments) parts.push(text);
        break;
      }
      case "issue_reference":
        parts.push(`${textOf(part.key)} ${textOf(part.title)}`);
        break;
      case "slack_reference":
        parts.push(`Slack ${textOf(part.channel)}: ${textOf(part.title)}`);
        break;
      case "chat_reference":
        parts.push(`@${textOf(part.title)}`);
        break;
      case "file_reference":
        if (attachments) parts.push(textOf(part.path));
        break;
      default:
        if (attachments) parts.push("[image]");
    }
  }
  return parts.join(separator);
}

const joinAll = (parts: string[]) => parts.join("\n");
const joinNonEmpty = (parts: string[]) => parts.filter((p) => p !== "").join("\n");

export function entryText(entry: TimelineEntry): string {
  switch (entry.kind) {
    case "notice":
      return entry.message;
    case "approval":
      return joinNonEmpty([jsonText(entry.request.subject), jsonText(entry.request.reason), entry.resolution ?? ""]);
    case "unknown":
      return joinAll([entry.method, jsonText(entry.raw)]);
    case "agent_message":
      return joinAll([textOf(entry.from.title), textOf(entry.to.title), entry.text]);
    case "turn":
      return "";
    case "item":
      break;
  }
  const p = entry.payload;
  switch (p.type) {
    case "user_message":
    case "agent_message":
      return contentText(p.content);
    case "reasoning":
      return joinNonEmpty([textOf(p.summary), textOf(p.detail)]);
    case "command_exec":
      return joinNonEmpty([textOf(p.command), textOf(p.cwd), textOf(p.output)]);
    case "file_change":
      return joinAll([textOf(p.path), isObject(p.diff) ? textOf(p.diff.unified) : ""]);
    case "tool_call":
      return joinNonEmpty([textOf(p.name), jsonText(p.presentation), jsonText(p.input), textOf(p.output)]);
    case "web_search": {
      const results = Array.isArray(p.results) ? p.results : [];
      return joinAll([textOf(p.query), ...results.flatMap((r) => (isObject(r) ? [textOf(r.title), textOf(r.url)] : []))]);
    }
    case "todo_list":
      return joinAll((Array.isArray(p.items) ? p.items : []).map((i) => (isObject(i) ? textOf(i.text) : "")));
    case "plan":
      return joinAll((Array.isArray(p.steps) ? p.steps : []).map((s) => (isObject(s) ? textOf(s.text) : "")));
    case "error":
      return textOf(p.message);
    default:
      return jsonText(p);
  }
}

/**
 * The words of a turn's closing mark, its duration written by `duration`: "Worked for 19s",
 * "Stopped after 19s" for a turn the user stopped, "Failed after 19s: <reason>" for one the machine
 * gave up (without the duration when the turn's start is unknown).
 */
export function workedWords(block: WorkedBlock, duration: (seconds: number) => string): string {
  const after = block.seconds === null ? "" : ` after ${duration(block.seconds)}`;
  if (block.failure === undefined) return `Worked for ${duration(block.seconds ?? 0)}`;
  if (block.failure === "interrupted") return `Stopped${after}`;
  const reason = block.failure.trim();
  return reason === "" ? `Failed${after}` : `Failed${after}: ${reason}`;
}

export function blockText(block: TranscriptBlock): string {
  switch (block.kind) {
    case "user":
    case "agent":
      return contentText(block.content);
    case "edits":
      return block.files.map((f) => `${f.path}\n${f.diff}`).join("\n");
    case "worked":
      return workedWords(block, (s) => `${s} seconds`);
    case "detail":
    case "child":
    case "agent_message":
      return entryText(block.entry);
    case "activity":
      return block.details.map((d) => entryText(d.entry)).join("\n");
  }
}

/** "<agent id> — “<title>”", or the agent part alone for a peer without a title. */
function peerName(peer: Peer): string {
  const agent = textOf(peer.agent_id) || "Agent";
  const title = textOf(peer.title);
  return title === "" ? agent : `${agent} — “${title}”`;
}

function messageParagraph(entry: AgentMessageEntry): string {
  const peer = entry.direction === "out" ? `To ${peerName(entry.to)}` : peerName(entry.from);
  return `> **${peer}**: ${entry.text.replace(/\n/g, "\n> ")}`;
}

/** The "Copy as Markdown" text of a chat, from its (ungrouped) blocks. */
export function transcriptMarkdown(title: string | null, blocks: readonly TranscriptBlock[]): string {
  const shown = (title ?? "").trim();
  const paragraphs = [`# ${shown === "" ? "New chat" : shown}`];
  for (const block of blocks) {
    switch (block.kind) {
      case "user":
        paragraphs.push(`**You:** ${contentText(block.content, { attachments: true })}`);
        break;
      case "agent":
        paragraphs.push(contentText(block.content, { attachments: true }));
        break;
      case "edits": {
        const count = block.files.length;
        const lines = [`*Edited ${count} file${count === 1 ? "" : "s"} (+${block.added} \u2212${block.removed})*`];
        for (const file of block.files) lines.push(`- ${file.path} (+${file.added} \u2212${file.removed})`);
        paragraphs.push(lines.join("\n"));
        break;
      }
      case "worked":
        paragraphs.push(`*${workedWords(block, (s) => `${s}s`)}*`);
        break;
      case "agent_message":
        paragraphs.push(messageParagraph(block.entry));
        break;
      default:
        break;
    }
  }
  return `${paragraphs.join("\n\n")}\n`;
}
