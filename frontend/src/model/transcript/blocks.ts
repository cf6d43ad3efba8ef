// Display blocks of a transcript: messages, runs of file edits, "worked" markers, child chats,
// agent-to-agent messages and single details, and the activity groups that fold quiet details.
// Both derivations are incremental (see incremental.ts) and hand back the previous block objects
// wherever nothing changed, so the view redraws only what did.
//
//   blocks = blocksOf(timeline.entries, blocks);
//   grouped = groupActivity(blocks, grouped);

import { deriveIncrementally, reuseByKey, type Checkpoint } from "./incremental";
import { isObject } from "../../shared/fields";
import type {
  ActivityBlock,
  AgentBlock,
  ContentPart,
  DetailBlock,
  EditsBlock,
  EditsFile,
  ItemEntry,
  Span,
  TimelineEntry,
  TranscriptBlock,
  UserBlock,
} from "./types";

const EMPTY_CONTENT: readonly ContentPart[] = Object.freeze([]);
const KNOWN_TYPES = new Set([
  "user_message",
  "agent_message",
  "reasoning",
  "command_exec",
  "file_change",
  "tool_call",
  "web_search",
  "todo_list",
  "plan",
  "error",
]);

const COLLABORATION_TOOL = /^(?:mcp__kestrane__|kestrane[/_:.])?([a-z_]+)$/;
const COLLABORATION_NAMES = new Set(["dispatch", "send", "wait", "read", "cancel", "agents_list", "chats_list"]);
const QUIET_WHEN_DONE = new Set(["send", "wait", "agents_list", "chats_list"]);

/** The app's own collaboration tool that a tool call is, or null. */
export function collaborationTool(name: unknown, kind: unknown): string | null {
  if (kind !== "mcp" || typeof name !== "string") return null;
  const match = COLLABORATION_TOOL.exec(name.trim());
  const word = match?.[1];
  return word !== undefined && COLLABORATION_NAMES.has(word) ? word : null;
}

export const payloadType = (entry: ItemEntry): string | undefined =>
  typeof entry.payload.type === "string" ? entry.payload.type : undefined;

const textOf = (value: unknown): string => (typeof value === "string" ? value : "");

export function isKnownItemType(type: string | undefined): boolean {
  return type !== undefined && KNOWN_TYPES.has(type);
}

/** Unknown entries and item types, pending approvals, error notices and error items. */
export function needsAttention(entry: TimelineEntry): boolean {
  switch (entry.kind) {
    case "unknown":
      return true;
    case "approval":
      return entry.resolution === undefined;
    case "notice":
      return entry.level === "error";
    case "item": {
      const type = payloadType(entry);
      return type === "error" || !isKnownItemType(type);
    }
    default:
      return false;
  }
}

/** Summary and detail of a reasoning item, each trimmed, joined by a blank line. */
export function reasoningText(payload: Record<string, unknown>): string {
  return [textOf(payload.summary).trim(), textOf(payload.detail).trim()].filter((t) => t !== "").join("\n\n");
}

function isPresentationFailed(payload: Record<string, unknown>): boolean {
  return isObject(payload.presentation) && payload.presentation.failed === true;
}

/** A quiet collaboration call whose effect shows elsewhere (messages, child cards). */
function isHiddenCollaborationCall(payload: Record<string, unknown>): boolean {
  const tool = collaborationTool(payload.name, payload.kind);
  if (tool === null || !QUIET_WHEN_DONE.has(tool) || isPresentationFailed(payload)) return false;
  const output = textOf(payload.output).trim();
  if (output === "") return true;
  if (!output.startsWith("{")) return false;
  try {
    return isObject(JSON.parse(output));
  } catch {
    return false;
  }
}

function skipped(entry: TimelineEntry): boolean {
  if (entry.kind === "agent_message") return entry.direction === "out" && entry.report;
  if (entry.kind !== "item") return false;
  const type = payloadType(entry);
  if (type === "reasoning") return reasoningText(entry.payload) === "";
  if (type === "tool_call") return isHiddenCollaborationCall(entry.payload);
  return false;
}

// Diff line counts.

const COUNTED_HUNK = /^@@ -\d+(?:,(\d+))? \+\d+(?:,(\d+))? @@/;
const diffCounts = new WeakMap<object, { added: number; removed: number }>();

/** Added and removed lines of a unified diff. */
export function countDiffLines(unified: string): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  // Lines left in a hunk whose header gave its counts; inside one, "--- x" is a removed line.
  let oldLeft = 0;
  let newLeft = 0;
  let uncounted = false;
  for (const line of unified.split("\n")) {
    if (oldLeft > 0 || newLeft > 0) {
      if (line.startsWith("+")) {
        added += 1;
        newLeft -= 1;
        continue;
      }
      if (line.startsWith("-")) {
        removed += 1;
        oldLeft -= 1;
        continue;
      }
      if (line.startsWith(" ") || line === "") {
        oldLeft -= 1;
        newLeft -= 1;
        continue;
      }
      // Not a hunk line: the hunk ended early, and this line is read as one outside it.
      oldLeft = 0;
      newLeft = 0;
    }
    if (line.startsWith("@@")) {
      const match = COUNTED_HUNK.exec(line);
      if (match !== null) {
        oldLeft = match[1] === undefined ? 1 : Number(match[1]);
        newLeft = match[2] === undefined ? 1 : Number(match[2]);
        uncounted = false;
      } else {
        uncounted = true;
      }
      continue;
    }
    if (line.startsWith("diff ")) {
      uncounted = false;
      continue;
    }
    const header = uncounted ? line.startsWith("+++ ") || line.startsWith("--- ") : line.startsWith("+++") || line.startsWith("---");
    if (header) continue;
    if (line.startsWith("+")) added += 1;
    else if (line.startsWith("-")) removed += 1;
  }
  return { added, removed };
}

function diffOf(payload: Record<string, unknown>): { unified: string; synthetic: boolean } {
  const diff = isObject(payload.diff) ? payload.diff : {};
  return { unified: textOf(diff.unified), synthetic: diff.synthetic_hunks === true };
}

/** Line counts of a file change, counted once per payload object. */
function countsOf(payload: Record<string, unknown>): { added: number; removed: number } {
  let counts = diffCounts.get(payload);
  if (counts === undefined) {
    counts = countDiffLines(diffOf(payload).unified);
    diffCounts.set(payload, counts);
  }
  return counts;
}

// Timing.

/** The time span of an entry, or null when it has none. */
export function entrySpan(entry: TimelineEntry): Span | null {
  switch (entry.kind) {
    case "item": {
      const start = entry.startedAtMs ?? entry.endedAtMs;
      const end = entry.endedAtMs ?? entry.startedAtMs;
      return start === undefined || end === undefined ? null : { startMs: start, endMs: end };
    }
    case "approval": {
      if (entry.requestedAtMs === undefined) return null;
      return { startMs: entry.requestedAtMs, endMs: entry.resolvedAtMs ?? entry.requestedAtMs };
    }
    case "notice":
    case "agent_message":
      return entry.atMs === undefined ? null : { startMs: entry.atMs, endMs: entry.atMs };
    default:
      return null;
  }
}

export function unionSpan(a: Span | null, b: Span | null): Span | null {
  if (a === null || b === null) return null;
  return { startMs: Math.min(a.startMs, b.startMs), endMs: Math.max(a.endMs, b.endMs) };
}

// Blocks.

const isAnchorEntry = (entry: TimelineEntry): boolean =>
  entry.kind === "agent_message" ||
  (entry.kind === "item" && (entry.payload.type === "user_message" || entry.payload.type === "agent_message"));

function contentOf(entry: ItemEntry): readonly ContentPart[] {
  return Array.isArray(entry.payload.content) ? (entry.payload.content as ContentPart[]) : EMPTY_CONTENT;
}

function fileRecord(entry: ItemEntry): EditsFile {
  const { unified, synthetic } = diffOf(entry.payload);
  const { added, removed } = countsOf(entry.payload);
  return {
    path: textOf(entry.payload.path),
    added,
    removed,
    applied: entry.payload.applied === true,
    pending: entry.streaming,
    diff: unified,
    syntheticHunks: synthetic,
  };
}

function sameFiles(a: readonly EditsFile[], b: readonly EditsFile[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i] as EditsFile;
    const y = b[i] as EditsFile;
    if (x.path !== y.path || x.diff !== y.diff || x.syntheticHunks !== y.syntheticHunks || x.applied !== y.applied || x.pending !== y.pending) return false;
  }
  return true;
}

function sameBlock(a: TranscriptBlock, b: TranscriptBlock): boolean {
  switch (a.kind) {
    case "agent":
      return b.kind === "agent" && a.content === b.content && a.streaming === b.streaming && a.startedAtMs === b.startedAtMs;
    case "user":
      return b.kind === "user" && a.content === b.content && a.sentAtMs === b.sentAtMs;
    case "worked":
      return b.kind === "worked" && a.seconds === b.seconds && a.endedAtMs === b.endedAtMs && a.failure === b.failure;
    case "detail":
    case "child":
    case "agent_message":
      return b.kind === a.kind && a.entry === b.entry;
    case "edits":
      return (
        b.kind === "edits" &&
        a.turn === b.turn &&
        a.timing?.startMs === b.timing?.startMs &&
        a.timing?.endMs === b.timing?.endMs &&
        sameFiles(a.files, b.files)
      );
    case "activity":
      return b.kind === "activity" && a.details.length === b.details.length && a.details.every((d, i) => d === b.details[i]);
  }
}

type EditsDraft = { block: EditsBlock; files: EditsFile[] };

function runBlocks(entries: readonly TimelineEntry[], from: number, reuse: readonly TranscriptBlock[]) {
  const previous = reuseByKey(reuse);
  const out: TranscriptBlock[] = [];
  const source: number[] = [];
  let edits: EditsDraft | null = null;

  for (let i = from; i < entries.length; i++) {
    const entry = entries[i] as TimelineEntry;
    if (skipped(entry)) continue;
    if (entry.kind === "item" && entry.payload.type === "file_change") {
      const file = fileRecord(entry);
      const span = entrySpan(entry);
      const last = out[out.length - 1];
      if (edits !== null && last === edits.block) {
        edits.files.push(file);
        edits.block.added += file.added;
        edits.block.removed += file.removed;
        edits.block.timing = unionSpan(edits.block.timing, span);
        edits.block.turn ??= entry.turn;
      } else {
        const files = [file];
        edits = { files, block: { kind: "edits", key: entry.key, files, added: file.added, removed: file.removed, turn: entry.turn, timing: span } };
        out.push(edits.block);
        source.push(i);
      }
      continue;
    }
    let block: TranscriptBlock | null;
    if (entry.kind === "item") {
      const type = entry.payload.type;
      if (type === "user_message") {
        block = { kind: "user", key: entry.key, content: contentOf(entry), sentAtMs: entry.startedAtMs ?? entry.endedAtMs } as UserBlock;
      } else if (type === "agent_message") {
        block = {
          kind: "agent",
          key: entry.key,
          content: contentOf(entry),
          streaming: entry.streaming,
          startedAtMs: entry.startedAtMs ?? entry.endedAtMs,
        } as AgentBlock;
      } else if (type === "tool_call" && collaborationTool(entry.payload.name, entry.payload.kind) === "dispatch") {
        block = { kind: "child", key: entry.key, entry };
      } else {
        block = { kind: "detail", key: entry.key, entry };
      }
    } else if (entry.kind === "agent_message") {
      block = { kind: "agent_message", key: entry.key, entry };
    } else if (entry.kind === "turn") {
      const start = entry.startedAtMs;
      const end = entry.endedAtMs;
      const seconds = entry.status !== "started" && start !== undefined && end !== undefined ? Math.max(0, Math.round((end - start) / 1000)) : null;
      if (entry.status === "failed") {
        block = { kind: "worked", key: entry.key, seconds, endedAtMs: end ?? start ?? 0, failure: entry.error ?? "" };
      } else {
        block = seconds !== null && end !== undefined ? { kind: "worked", key: entry.key, seconds, endedAtMs: end } : null;
      }
    } else {
      block = { kind: "detail", key: entry.key, entry };
    }
    if (block === null) continue;
    out.push(block);
    source.push(i);
  }

  // A worked marker closes a run of work: it moves down past the edits and details that follow it,
  // and is dropped when it ends up right after anything else. The mark of a turn that did not
  // finish closes the whole turn instead (its half-written answer too) and always stays: the user
  // must see that the turn was stopped or failed.
  const isWork = (b: TranscriptBlock | undefined) => b !== undefined && (b.kind === "edits" || b.kind === "detail");
  const turnOf = (k: number) => {
    const entry = entries[source[k] as number] as TimelineEntry;
    return entry.kind === "turn" ? entry.turnId : entry.kind === "item" ? entry.turn : null;
  };
  for (let i = out.length - 1; i >= 0; i--) {
    const mark = out[i] as TranscriptBlock;
    if (mark.kind !== "worked") continue;
    const failed = mark.failure !== undefined;
    const turn = turnOf(i);
    let j = i;
    while (isWork(out[j + 1]) || (failed && j + 1 < out.length && out[j + 1]?.kind !== "worked" && turnOf(j + 1) === turn)) {
      [out[j], out[j + 1]] = [out[j + 1] as TranscriptBlock, out[j] as TranscriptBlock];
      [source[j], source[j + 1]] = [source[j + 1] as number, source[j] as number];
      j += 1;
    }
    if (!failed && !isWork(out[j - 1])) {
      out.splice(j, 1);
      source.splice(j, 1);
    }
  }

  // A later derivation may restart only at an anchor that no moved mark passed: every block from
  // the anchor on must come from its entry or a later one.
  const laterFrom: number[] = new Array<number>(out.length);
  let lowest = Number.POSITIVE_INFINITY;
  for (let k = out.length - 1; k >= 0; k--) {
    lowest = Math.min(lowest, source[k] as number);
    laterFrom[k] = lowest;
  }

  const checkpoints: Checkpoint[] = [];
  for (let k = 0; k < out.length; k++) {
    const block = out[k] as TranscriptBlock;
    const old = previous(block.key);
    if (old !== undefined && sameBlock(block, old)) out[k] = old;
    const index = source[k] as number;
    if (isAnchorEntry(entries[index] as TimelineEntry) && laterFrom[k] === index) checkpoints.push({ input: index, output: k });
  }
  return { output: out, checkpoints };
}

const noOptions = () => true;

/** The display blocks of `entries`, reusing the objects of `previous` that did not change. */
export function blocksOf(entries: readonly TimelineEntry[], previous?: readonly TranscriptBlock[]): readonly TranscriptBlock[] {
  return deriveIncrementally(entries, previous, null, noOptions, (input, from, reuse) => runBlocks(input, from, reuse));
}

// Activity groups.

type Category = { id: string; one: string; many: (n: number) => string };

const CATEGORIES: Record<string, Category> = {
  approvals: { id: "approvals", one: "requested approval", many: () => "requested approvals" },
  thought: { id: "thought", one: "thought", many: () => "thought" },
  commands: { id: "commands", one: "ran a command", many: (n) => `ran ${n} commands` },
  searches: { id: "searches", one: "searched", many: () => "searched" },
  todos: { id: "todos", one: "updated todos", many: () => "updated todos" },
  plan: { id: "plan", one: "planned", many: () => "planned" },
  reads: { id: "reads", one: "read a file", many: (n) => `read ${n} files` },
  edits: { id: "edits", one: "edited a file", many: (n) => `edited ${n} files` },
  fetches: { id: "fetches", one: "fetched a page", many: () => "fetched pages" },
  tools: { id: "tools", one: "used tools", many: () => "used tools" },
};

function categoryOf(entry: TimelineEntry): Category | null {
  if (entry.kind === "approval") return CATEGORIES.approvals as Category;
  if (entry.kind !== "item") return null;
  const type = entry.payload.type;
  if (type === "reasoning") return CATEGORIES.thought as Category;
  if (type === "command_exec") return CATEGORIES.commands as Category;
  if (type === "web_search") return CATEGORIES.searches as Category;
  if (type === "todo_list") return CATEGORIES.todos as Category;
  if (type === "plan") return CATEGORIES.plan as Category;
  if (type === "tool_call") {
    const kind = entry.payload.kind;
    if (kind === "search") return CATEGORIES.searches as Category;
    if (kind === "read") return CATEGORIES.reads as Category;
    if (kind === "edit") return CATEGORIES.edits as Category;
    if (kind === "fetch") return CATEGORIES.fetches as Category;
  }
  return CATEGORIES.tools as Category;
}

/** "Ran 3 commands, read a file": what a group of details did, in order of first appearance. */
export function activityLabel(details: readonly DetailBlock[]): string {
  const counts = new Map<Category, number>();
  for (const detail of details) {
    const category = categoryOf(detail.entry);
    if (category !== null) counts.set(category, (counts.get(category) ?? 0) + 1);
  }
  if (counts.size === 0) return "Worked";
  const label = [...counts].map(([c, n]) => (n === 1 ? c.one : c.many(n))).join(", ");
  return label.charAt(0).toUpperCase() + label.slice(1);
}

const isAnchorBlock = (block: TranscriptBlock): boolean =>
  block.kind === "user" || block.kind === "agent" || block.kind === "agent_message";

function runGroups(blocks: readonly TranscriptBlock[], from: number, reuse: readonly TranscriptBlock[]) {
  const previous = reuseByKey(reuse);
  const out: TranscriptBlock[] = [];
  const checkpoints: Checkpoint[] = [];
  let run: DetailBlock[] = [];
  const close = () => {
    if (run.length === 0) return;
    const key = `g-${(run[0] as DetailBlock).key}`;
    const old = previous(key);
    if (old !== undefined && old.kind === "activity" && old.details.length === run.length && old.details.every((d, i) => d === run[i])) {
      out.push(old);
    } else {
      out.push({ kind: "activity", key, label: activityLabel(run), details: run } as ActivityBlock);
    }
    run = [];
  };
  for (let i = from; i < blocks.length; i++) {
    const block = blocks[i] as TranscriptBlock;
    if (block.kind === "detail" && !needsAttention(block.entry)) {
      run.push(block);
      continue;
    }
    close();
    if (isAnchorBlock(block)) checkpoints.push({ input: i, output: out.length });
    out.push(block);
  }
  close();
  return { output: out, checkpoints };
}

/** `blocks` with runs of quiet details folded into activity groups. */
export function groupActivity(blocks: readonly TranscriptBlock[], previous?: readonly TranscriptBlock[]): readonly TranscriptBlock[] {
  return deriveIncrementally(blocks, previous, null, noOptions, (input, from, reuse) => runGroups(input, from, reuse));
}
