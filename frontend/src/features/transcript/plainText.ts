// Web addresses in plain text (user messages): where each starts and ends, so that sentence
// punctuation and an enclosing parenthesis stay outside the link.

export type TextPiece = { text: string; href?: string };

const ADDRESS = /\bhttps?:\/\/[^\s<>"'`]+/g;
const TRAILING = new Set([".", ",", ";", ":", "!", "?", "]"]);

function count(text: string, char: string): number {
  let n = 0;
  for (const c of text) if (c === char) n += 1;
  return n;
}

/** The address without what the sentence around it added at its end. */
export function trimAddress(address: string): string {
  let url = address;
  for (;;) {
    const last = url[url.length - 1];
    if (last !== undefined && TRAILING.has(last)) url = url.slice(0, -1);
    else if (last === ")" && count(url, "(") < count(url, ")")) url = url.slice(0, -1);
    else return url;
  }
}

/** The text cut into plain pieces and addresses. */
export function splitAddresses(text: string): TextPiece[] {
  const pieces: TextPiece[] = [];
  let at = 0;
  for (const match of text.matchAll(ADDRESS)) {
    const start = match.index;
    const url = trimAddress(match[0]);
    if (/^https?:\/\/$/.test(url)) continue;
    if (start > at) pieces.push({ text: text.slice(at, start) });
    pieces.push({ text: url, href: url });
    at = start + url.length;
  }
  if (at < text.length) pieces.push({ text: text.slice(at) });
  return pieces;
}
