// Rows of the transcript view: the grouped blocks filtered for compact mode, with an elapsed-time
// row after each run of work and the "working" row while the agent thinks. Incremental like the
// blocks, with the options as part of the memo key.

import { entrySpan, needsAttention, reasoningText, unionSpan } from "./blocks";
import { deriveIncrementally, reuseByKey, type Checkpoint } from "./incremental";
import type { DetailBlock, ElapsedRow, Span, TranscriptBlock, TranscriptRowData, WorkingRow } from "./types";

export type RowOptions = {
  compact: boolean;
  running: boolean;
  /** The block that holds the current find match; always kept. */
  searchBlockKey?: string | null;
  /** The working row's label when nothing more telling is known ("Thinking"). */
  workingLabel?: string;
};

const MIN_ELAPSED_MS = 1000;

const sameOptions = (a: RowOptions, b: RowOptions) =>
  a.compact === b.compact &&
  a.running === b.running &&
  (a.searchBlockKey ?? null) === (b.searchBlockKey ?? null) &&
  (a.workingLabel ?? "") === (b.workingLabel ?? "");

function holdsKey(block: TranscriptBlock, key: string): boolean {
  return block.key === key || (block.kind === "activity" && block.details.some((d) => d.key === key));
}

function kept(block: TranscriptBlock, options: RowOptions): boolean {
  if (options.searchBlockKey != null && holdsKey(block, options.searchBlockKey)) return true;
  if (!options.compact) return true;
  if (block.kind === "activity") return false;
  if (block.kind === "detail") return needsAttention(block.entry);
  return true;
}

/** The span of a member of a run of work, or null when it has none. */
function memberSpan(block: TranscriptBlock): Span | null {
  if (block.kind === "edits") return block.timing;
  if (block.kind === "activity") {
    let span: Span | null = null;
    for (let i = 0; i < block.details.length; i++) {
      const own = entrySpan((block.details[i] as DetailBlock).entry);
      if (own === null) return null;
      span = i === 0 ? own : unionSpan(span, own);
    }
    return span;
  }
  return null;
}

/** When the block after a run of work began, as far as it says. */
function startOf(block: TranscriptBlock): number | undefined {
  switch (block.kind) {
    case "agent":
      return block.startedAtMs;
    case "worked":
      return block.endedAtMs;
    case "detail":
    case "child":
    case "agent_message":
      return entrySpan(block.entry)?.startMs;
    default:
      return undefined;
  }
}

/** The first non-empty line of a text, trimmed. */
export function firstLine(text: string): string {
  for (const line of text.split("\n")) {
    const trimmed = line.trim();
    if (trimmed !== "") return trimmed;
  }
  return "";
}

function workingLabel(last: TranscriptBlock | undefined, fallback: string): string {
  const detail = last?.kind === "detail" ? last : last?.kind === "activity" ? last.details[last.details.length - 1] : undefined;
  const entry = detail?.entry;
  if (entry?.kind === "item" && entry.payload.type === "reasoning") {
    const summary = firstLine(typeof entry.payload.summary === "string" ? entry.payload.summary : "");
    if (summary !== "") return summary;
    const detailLine = firstLine(typeof entry.payload.detail === "string" ? entry.payload.detail : "");
    if (detailLine !== "") return detailLine;
    if (reasoningText(entry.payload) !== "") return fallback;
  }
  return fallback;
}

const isAnchor = (block: TranscriptBlock) => block.kind === "user" || block.kind === "agent" || block.kind === "agent_message";

function runRows(blocks: readonly TranscriptBlock[], from: number, reuse: readonly TranscriptRowData[], options: RowOptions) {
  const previous = reuseByKey(reuse);
  const out: TranscriptRowData[] = [];
  const checkpoints: Checkpoint[] = [];
  let run: TranscriptBlock[] = [];
  let runFirstKey = "";

  const close = (next: TranscriptBlock | undefined, atEnd: boolean) => {
    if (run.length === 0) return;
    const members = run;
    run = [];
    if (options.compact || next?.kind === "worked") return;
    let span: Span | null = null;
    for (let i = 0; i < members.length; i++) {
      const own = memberSpan(members[i] as TranscriptBlock);
      if (own === null) return;
      span = i === 0 ? own : unionSpan(span, own);
    }
    if (span === null) return;
    let end: number | null;
    if (atEnd && options.running) {
      end = null;
    } else {
      const nextStart = next === undefined ? undefined : startOf(next);
      end = nextStart !== undefined && nextStart > span.endMs ? nextStart : span.endMs;
      if (end - span.startMs < MIN_ELAPSED_MS) return;
    }
    const key = `elapsed-${runFirstKey}`;
    const old = previous(key);
    const row: ElapsedRow =
      old !== undefined && old.kind === "elapsed" && old.startMs === span.startMs && old.endMs === end
        ? old
        : { kind: "elapsed", key, startMs: span.startMs, endMs: end };
    out.push(row);
  };

  for (let i = from; i < blocks.length; i++) {
    const block = blocks[i] as TranscriptBlock;
    if (!kept(block, options)) continue;
    if (block.kind === "activity" || block.kind === "edits") {
      if (run.length === 0) runFirstKey = block.key;
      run.push(block);
      out.push(block);
      continue;
    }
    close(block, false);
    if (isAnchor(block)) checkpoints.push({ input: i, output: out.length });
    out.push(block);
  }
  close(undefined, true);

  const last = blocks[blocks.length - 1];
  if (options.running && !(last?.kind === "agent" && last.streaming)) {
    const label = workingLabel(last, options.workingLabel ?? "Thinking");
    const old = previous("__working__");
    const row: WorkingRow = old !== undefined && old.kind === "working" && old.label === label ? old : { kind: "working", key: "__working__", label };
    out.push(row);
  }
  return { output: out, checkpoints };
}

/** The view's rows for `blocks` (grouped), reusing the objects of `previous` that did not change. */
export function rowsOf(
  blocks: readonly TranscriptBlock[],
  options: RowOptions,
  previous?: readonly TranscriptRowData[],
): readonly TranscriptRowData[] {
  return deriveIncrementally(blocks, previous, options, sameOptions, runRows);
}
