// Reading a Slack thread as the native side delivers it: the messages it holds, the short excerpt a
// chip shows of them, and the summary of what the agent received.

import { isObject } from "../../shared/fields";
import type { SlackReference } from "../../model/mentions/mentions";

export type SlackThreadRecord = Omit<SlackReference, "type" | "url">;

const isText = (value: unknown): value is string => typeof value === "string";
const isCount = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value >= 0;

/** The answer of `slack_thread`, or null when it is not a thread. */
export function decodeSlackThread(value: unknown): SlackThreadRecord | null {
  if (!isObject(value)) return null;
  const { channel, title, text, message_count, fetched_at_ms } = value;
  if (!isText(channel) || !isText(title) || !isText(text) || !isCount(message_count) || !isCount(fetched_at_ms)) return null;
  return { channel, title, text, message_count, fetched_at_ms };
}

export function slackReference(url: string, thread: SlackThreadRecord): SlackReference {
  return { type: "slack_reference", url, ...thread };
}

/** A Slack reference part of a message, or null when it lacks a field of one. */
export function decodeSlackReference(value: unknown): SlackReference | null {
  if (!isObject(value) || value.type !== "slack_reference" || !isText(value.url)) return null;
  const thread = decodeSlackThread(value);
  return thread === null ? null : slackReference(value.url, thread);
}

export type ThreadMessage = { author: string; lines: string[] };

const AUTHOR_LINE = /^(.+), \d{4}-\d{2}-\d{2} \d{2}:\d{2} UTC:$/;
const EXCERPT_MESSAGES = 3;
const EXCERPT_MAX = 300;

/** The messages of a thread text; the header and anything before the first author line are left out. */
export function threadMessages(text: string): ThreadMessage[] {
  let lines = text.split(/\r?\n/);
  if ((lines[0] ?? "").startsWith("Slack thread ")) lines = lines.slice(2);
  const messages: ThreadMessage[] = [];
  for (const line of lines) {
    const author = AUTHOR_LINE.exec(line);
    if (author !== null) messages.push({ author: author[1] ?? "", lines: [] });
    else messages.at(-1)?.lines.push(line);
  }
  return messages;
}

export type ThreadExcerpt = { excerpt: string; received: number };

/** The first messages, one a line, cut to 300 characters; "…" marks what was left out. */
export function threadExcerpt(text: string): ThreadExcerpt {
  const messages = threadMessages(text);
  const excerpt = messages
    .slice(0, EXCERPT_MESSAGES)
    .map((m) => `${m.author}: ${m.lines.join(" ")}`.replace(/\s+/g, " ").trim())
    .join("\n");
  if (excerpt.length > EXCERPT_MAX) return { excerpt: `${excerpt.slice(0, EXCERPT_MAX).trimEnd()}…`, received: messages.length };
  return { excerpt: messages.length > EXCERPT_MESSAGES ? `${excerpt}\n…` : excerpt, received: messages.length };
}

/** "7 messages", or "2 of 7 messages" when the text holds fewer than the thread had. */
export function receivedCount(received: number, messageCount: number): string {
  const noun = messageCount === 1 ? "message" : "messages";
  return received < messageCount ? `${received} of ${messageCount} ${noun}` : `${messageCount} ${noun}`;
}

/** The text's UTF-8 size in KiB with one decimal. */
export function textKb(text: string): string {
  return (new TextEncoder().encode(text).length / 1024).toFixed(1);
}
