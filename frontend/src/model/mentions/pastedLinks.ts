// A pasted link (a Slack thread, an issue page) stands in the draft as text until what it points
// to has been read; then a reference's token takes its place. The user may have typed on meanwhile,
// so the link is looked for again.

import { adjustMentions, mentionToken, type Mention, type Reference } from "./mentions";

/**
 * Where the link stands now: at `from` when the text there still reads as the link, else its first
 * occurrence; null when it is gone or that place overlaps a mention.
 */
export function linkPlace(text: string, mentions: readonly Mention[], url: string, from: number): number | null {
  if (url === "") return null;
  const at = text.startsWith(url, from) && from >= 0 ? from : text.indexOf(url);
  if (at < 0) return null;
  const end = at + url.length;
  return mentions.some((m) => m.start < end && m.end > at) ? null : at;
}

export type Replaced = { text: string; mentions: Mention[]; selection: [number, number] };

/**
 * The draft with the link replaced by the reference's token (a space in front when the text before
 * it does not end in white space); a caret after the link moves with the change, and one inside it
 * goes to the end of the token. Null when the link can no longer be replaced.
 */
export function replacePastedLink(
  text: string,
  mentions: readonly Mention[],
  link: { url: string; from: number },
  reference: Reference,
  hostId: string,
  selection: readonly [number, number],
): Replaced | null {
  const at = linkPlace(text, mentions, link.url, link.from);
  if (at === null) return null;
  const end = at + link.url.length;
  const lead = at > 0 && !/\s/.test(text.charAt(at - 1)) ? " " : "";
  const token = mentionToken(reference);
  const next = `${text.slice(0, at)}${lead}${token}${text.slice(end)}`;
  const start = at + lead.length;
  const tokenEnd = start + token.length;
  const delta = next.length - text.length;
  const mention: Mention = { start, end: tokenEnd, token, hostId, reference };
  const kept = adjustMentions(text, next, mentions);
  const moved = (position: number) => (position >= end ? position + delta : position > at ? tokenEnd : position);
  return {
    text: next,
    mentions: [...kept, mention].sort((a, b) => a.start - b.start),
    selection: [moved(selection[0]), moved(selection[1])],
  };
}
