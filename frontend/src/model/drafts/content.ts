// What the composer sends and how it decides: the content blocks of a message, the merge that puts
// a refused message back in front of what was typed meanwhile, the mode the composer is in while a
// turn runs, and the key rules of its text area.

import { adjustMentions, isTarget, type Mention, type Reference } from "../mentions/mentions";

export type TextBlock = { type: "text"; text: string };
export type ImageBlock = { type: "image"; media_type: string; base64: string };
export type ReferenceBlock = Exclude<Reference, { type: "agent_target" } | { type: "chat_target" }>;
export type ContentBlock = TextBlock | ImageBlock | ReferenceBlock;

/** An image waiting to be sent; `id` is unique in the page, `name` labels its thumbnail. */
export type Attachment = { id: number; media_type: string; base64: string; name: string };

/** A chat that receives the message instead of this conversation's own agent. */
export type Destination = {
  handle: string;
  title: string;
  agent_id: string;
  machine_name: string | null;
  reply_to?: string | null;
  request?: { id: string; text: string } | null;
};

/** What goes with a message sent to a destination. */
export type DestinationParams = { handle: string; title: string; reply_to: string | null; request_id: string };

/** Text and the mentions in it. */
export type Draft = { text: string; mentions: Mention[] };

/**
 * The blocks of a message: the images in order, the trimmed text when there is any, then one
 * block per mention that is a reference rather than a target.
 */
export function buildContent(attachments: readonly Pick<Attachment, "media_type" | "base64">[], text: string, mentions: readonly Mention[]): ContentBlock[] {
  const blocks: ContentBlock[] = attachments.map((a) => ({ type: "image", media_type: a.media_type, base64: a.base64 }));
  const trimmed = text.trim();
  if (trimmed !== "") blocks.push({ type: "text", text: trimmed });
  for (const m of mentions) {
    if (!isTarget(m.reference)) blocks.push(m.reference);
  }
  return blocks;
}

/** The text blocks joined with newlines and trimmed. */
export function joinedText(content: readonly ContentBlock[]): string {
  return content
    .filter((b): b is TextBlock => b.type === "text")
    .map((b) => b.text)
    .join("\n")
    .trim();
}

/**
 * `first` followed by `second`: a newline between them when both have text and neither already
 * has one at the seam; the mentions of `second` move by what now stands before them.
 */
export function mergeText(first: Draft, second: Draft): Draft {
  const seam =
    first.text !== "" && second.text !== "" && !first.text.endsWith("\n") && !second.text.startsWith("\n") ? "\n" : "";
  const shift = first.text.length + seam.length;
  return {
    text: `${first.text}${seam}${second.text}`,
    mentions: [...first.mentions, ...second.mentions.map((m) => (shift === 0 ? m : { ...m, start: m.start + shift, end: m.end + shift }))],
  };
}

export type KeyFacts = {
  key: string;
  shiftKey: boolean;
  /** Command on macOS, Control elsewhere. */
  mod: boolean;
  altKey?: boolean;
  /** An input method is composing (or the key code is 229). */
  composing: boolean;
};

/**
 * What Enter does in the text area: "send", or "newline" (the text area inserts a line break);
 * null for keys that are not Enter or arrive while an input method composes.
 */
export function enterAction(key: KeyFacts, sendOnEnter: boolean): "send" | "newline" | null {
  if (key.key !== "Enter" || key.composing) return null;
  if (!key.shiftKey && (sendOnEnter ? !key.mod : key.mod)) return "send";
  return "newline";
}

export type ComposerModeInput = {
  running: boolean;
  canSteer: boolean;
  commandsBetweenTurns: boolean;
  commands: readonly { name: string }[];
  text: string;
  destination: Pick<Destination, "title"> | null;
};

export type ComposerMode = "destination" | "deferred" | "steering" | "queueing" | "idle";

const COMMAND_AT_START = /^\/([A-Za-z0-9_:-]+)(?:\s|$)/;

/** The trimmed text begins with one of the agent's commands. */
export function startsWithCommand(text: string, commands: readonly { name: string }[]): boolean {
  const match = COMMAND_AT_START.exec(text.trim());
  return match !== null && commands.some((c) => c.name === match[1]);
}

export function composerMode(input: ComposerModeInput): ComposerMode {
  if (input.destination !== null) return "destination";
  if (input.running && input.commandsBetweenTurns && startsWithCommand(input.text, input.commands)) return "deferred";
  if (input.running && input.canSteer) return "steering";
  if (input.running) return "queueing";
  return "idle";
}

/** The send button's hint and the text area's placeholder. */
export function composerLabels(
  input: ComposerModeInput,
  { agentName, placeholder }: { agentName?: string; placeholder?: string },
): { hint: string; placeholder: string } {
  const agent = agentName !== undefined && agentName !== "" ? agentName : "the agent";
  const mode = composerMode(input);
  if (mode === "destination" && input.destination !== null) {
    return { hint: `Send to ${input.destination.title}`, placeholder: `Message ${input.destination.title}…` };
  }
  const hint = mode === "deferred" ? "Runs when the turn ends" : undefined;
  // A deferred command keeps the placeholder of the mode the turn is in.
  if (input.running && input.canSteer) return { hint: hint ?? "Steer", placeholder: `Steer ${agent}…` };
  if (input.running) return { hint: hint ?? "Queue for the next turn", placeholder: "Queue a message…" };
  return { hint: hint ?? "Send", placeholder: placeholder ?? `Reply to ${agent}…` };
}

// Slash commands.

export type SlashCommand = { name: string; description?: string; argument_hint?: string };

const SLASH_QUERY = /^\/([A-Za-z0-9_:-]*)$/;
const COMMAND_CHAR = /[A-Za-z0-9_:-]/;

/** The "/" query when the whole text up to the caret is "/" and a command word; its range ends with the word. */
export function slashQuery(text: string, caret: number): { query: string; end: number } | null {
  const match = SLASH_QUERY.exec(text.slice(0, caret));
  if (match === null) return null;
  let end = caret;
  while (end < text.length && COMMAND_CHAR.test(text.charAt(end))) end++;
  return { query: text.slice(1, end), end };
}

/** Commands whose name starts with the query, then those that merely contain it, each in the agent's order. */
export function matchCommands<C extends { name: string }>(commands: readonly C[], query: string): C[] {
  const q = query.toLowerCase();
  const starts = commands.filter((c) => c.name.toLowerCase().startsWith(q));
  const contains = commands.filter((c) => !c.name.toLowerCase().startsWith(q) && c.name.toLowerCase().includes(q));
  return [...starts, ...contains];
}

/** The text with its command word replaced by "/name " and the caret after the space. */
/** The mentions carried through a series of texts, each one edit away from the one before. */
export function mentionsThrough(texts: readonly string[], mentions: readonly Mention[]): Mention[] {
  let out = mentions as Mention[];
  for (let i = 1; i < texts.length; i++) out = adjustMentions(texts[i - 1] as string, texts[i] as string, out);
  return out;
}

export function applyCommand(text: string, end: number, name: string): { text: string; caret: number } {
  const head = `/${name} `;
  return { text: head + text.slice(end).replace(/^\s+/, ""), caret: head.length };
}

// Undo history.

export type UndoEntry = { text: string; mentions: Mention[]; selectionStart: number; selectionEnd: number };
export type UndoHistory = { entries: UndoEntry[]; index: number };

export const UNDO_LIMIT = 100;

export function freshHistory(entry: UndoEntry): UndoHistory {
  return { entries: [entry], index: 0 };
}

/**
 * Records an edit: the current entry first takes the selection as it was just before the edit (so
 * undo puts the caret back there), entries after it are dropped, and the oldest goes beyond 100.
 */
export function pushHistory(history: UndoHistory, entry: UndoEntry, selectionBefore?: [number, number]): UndoHistory {
  const entries = history.entries.slice(0, history.index + 1);
  const current = entries[entries.length - 1];
  if (current !== undefined && selectionBefore !== undefined) {
    entries[entries.length - 1] = { ...current, selectionStart: selectionBefore[0], selectionEnd: selectionBefore[1] };
  }
  entries.push(entry);
  while (entries.length > UNDO_LIMIT) entries.shift();
  return { entries, index: entries.length - 1 };
}

export function undoStep(history: UndoHistory, step: -1 | 1): { history: UndoHistory; entry: UndoEntry } | null {
  const index = history.index + step;
  const entry = history.entries[index];
  if (entry === undefined) return null;
  return { history: { ...history, index }, entry };
}

/**
 * Backspace right after (or Delete right before) a reference or target token removes the whole
 * token; null when the key does not do that here.
 */
export function deleteToken(
  text: string,
  mentions: readonly Mention[],
  caret: number,
  key: "Backspace" | "Delete",
): { text: string; mentions: Mention[]; caret: number; removed: Mention } | null {
  const hit = mentions.find(
    (m) => m.reference.type !== "file_reference" && (key === "Backspace" ? m.end === caret : m.start === caret),
  );
  if (hit === undefined) return null;
  const next = text.slice(0, hit.start) + text.slice(hit.end);
  const delta = hit.end - hit.start;
  return {
    text: next,
    mentions: mentions.filter((m) => m !== hit).map((m) => (m.start >= hit.end ? { ...m, start: m.start - delta, end: m.end - delta } : m)),
    caret: hit.start,
    removed: hit,
  };
}

/** "app-" and a random UUID (or a time and random letters where there is none). */
export { newMessageId as clientRequestId } from "../../platform/gateway/request";
