// Splitting a growing Markdown text into finished chunks and a tail, so that while an answer
// streams only its last part is parsed again. A split is made only where Markdown cannot join the
// pieces back together: before a line that follows a blank line and does not continue a list,
// quote or indented block, never inside a code fence, never from an HTML block on, and not at all
// when the text defines a link reference (any piece may use it).

export type OpenFence = { info: string; bodyStart: number };

export type StreamSplit = {
  text: string;
  chunks: readonly string[];
  tail: string;
  /** Set when the tail is an open code fence. */
  openFence: OpenFence | null;
  /** Internal: the open fence as found, for reuse while the text grows. */
  fence: { char: string; length: number; start: number } | null;
};

const FENCE = /^( {0,3})(`{3,}|~{3,})(.*)$/;
const CONTINUATION = /^(?:[ \t>]|[-*+](?:\s|$)|\d{1,9}[.)](?:\s|$))/;
const HTML_BLOCK = /^ {0,3}</;
const LINK_DEFINITION = /^ {0,3}\[[^\]]+\]:/m;

type Fence = { char: string; length: number; start: number; firstColumn: boolean; info: string };

function opener(line: string): { char: string; length: number; firstColumn: boolean; info: string } | null {
  const match = FENCE.exec(line);
  if (match === null) return null;
  const run = match[2] as string;
  const info = match[3] as string;
  if (run[0] === "`" && info.includes("`")) return null;
  return { char: run[0] as string, length: run.length, firstColumn: (match[1] as string) === "", info };
}

function closes(line: string, fence: { char: string; length: number }): boolean {
  const trimmed = line.trim();
  if (trimmed.length < fence.length || !/^ {0,3}\S/.test(line)) return false;
  for (const c of trimmed) if (c !== fence.char) return false;
  return true;
}

/** Splits `text`; `previous` (the last result for a shorter text) is reused where it still holds. */
export function splitStreaming(text: string, previous?: StreamSplit | null): StreamSplit {
  if (previous != null && previous.text === text) return previous;

  // 5. Growing inside an open fence: the chunks stay, only the tail grows.
  if (previous?.fence != null && previous.openFence !== null && text.length > previous.text.length && text.slice(0, previous.text.length) === previous.text) {
    const lastLineStart = previous.text.lastIndexOf("\n") + 1;
    // While the fence line itself is still being written its info may grow: no reuse then.
    const fence = previous.fence;
    if (lastLineStart > fence.start && !text.slice(lastLineStart).split("\n").some((line) => closes(line, fence))) {
      return { ...previous, text, tail: text.slice(previous.fence.start) };
    }
  }

  // Growing past finished chunks: they stay, and only the text from the tail's start is scanned
  // again, unless the growth took back the tail's own split point or brought a link definition.
  // (The prefix is compared as a slice: startsWith walks a text built by appending char by char.)
  if (previous != null && previous.chunks.length > 0 && text.length > previous.text.length && text.slice(0, previous.text.length) === previous.text) {
    const from = previous.text.length - previous.tail.length;
    if (!LINK_DEFINITION.test(text.slice(from))) {
      const region = scan(text, from, true);
      const kept = keptPoints(region);
      if (kept[0] === from) return finish(text, previous, [...previous.chunks], kept, region.open);
    }
  }

  const whole = scan(text, 0, false);
  const kept = LINK_DEFINITION.test(text) ? [] : keptPoints(whole);
  return finish(text, previous, [], kept, whole.open);
}

type Scan = { points: number[]; open: Fence | null; htmlAt: number };

/** 1. and 2. Lines, fences and candidate split points of `text` from `start` (a line start) on. */
function scan(text: string, start: number, afterBlankAtStart: boolean): Scan {
  const points: number[] = [];
  let open: Fence | null = null;
  let afterBlank = afterBlankAtStart;
  let htmlAt = Number.POSITIVE_INFINITY;
  let offset = start;
  for (const line of (start === 0 ? text : text.slice(start)).split("\n")) {
    const lineStart = offset;
    offset += line.length + 1;
    if (open !== null) {
      if (closes(line, open)) open = null;
      afterBlank = false;
      continue;
    }
    if (line.trim() === "") {
      afterBlank = true;
      continue;
    }
    if (afterBlank && !CONTINUATION.test(line)) points.push(lineStart);
    afterBlank = false;
    if (htmlAt === Number.POSITIVE_INFINITY && HTML_BLOCK.test(line)) htmlAt = lineStart;
    const fence = opener(line);
    if (fence !== null) open = { ...fence, start: lineStart };
  }
  return { points, open, htmlAt };
}

/** 3. No split inside a still-open fence or from an HTML block on. */
function keptPoints({ points, open, htmlAt }: Scan): number[] {
  const limit = open?.start ?? Number.POSITIVE_INFINITY;
  return points.filter((p) => p <= limit && p < htmlAt);
}

/** 4. Chunks and tail: `chunks` holds the finished chunks before the first of `kept` (or before 0). */
function finish(text: string, previous: StreamSplit | null | undefined, chunks: string[], kept: readonly number[], open: Fence | null): StreamSplit {
  let from = chunks.length === 0 ? 0 : (kept[0] as number);
  for (const point of kept) {
    if (point === 0 || point === from) continue;
    chunks.push(text.slice(from, point));
    from = point;
  }
  const tail = text.slice(from);
  const last = kept[kept.length - 1];
  const openFence =
    open !== null && last === open.start && open.firstColumn
      ? { info: open.info, bodyStart: text.indexOf("\n", open.start) < 0 ? text.length : text.indexOf("\n", open.start) + 1 }
      : null;
  const sameChunks =
    previous != null && previous.chunks.length === chunks.length && previous.chunks.every((c, i) => c === chunks[i]);
  return {
    text,
    chunks: sameChunks ? (previous as StreamSplit).chunks : chunks,
    tail,
    openFence,
    fence: openFence !== null && open !== null ? { char: open.char, length: open.length, start: open.start } : null,
  };
}
