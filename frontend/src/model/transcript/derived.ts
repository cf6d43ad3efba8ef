// Values the chat screen derives from a timeline's entries: steered messages, sub-agent tasks, the
// edit and working-directory counts and the work mark. Each keeps its last value while the entries
// it looks at did not change, so a streaming answer does not redraw the side panel.

import { useMemo } from "react";
import { differenceFrom } from "./derivation";
import { isObject } from "../../shared/fields";
import type { ItemEntry, TimelineEntry } from "./types";

type Entries = readonly TimelineEntry[];

/**
 * A memo over entry lists: when the new list derives from the last one and every pair from the
 * first difference on is the same object, equal by `same`, or of no interest to either side, the
 * last value is kept.
 */
export function entryMemo<V>(
  interest: (entry: TimelineEntry) => boolean,
  same: (a: TimelineEntry, b: TimelineEntry) => boolean,
  compute: (entries: Entries, previous: V | undefined) => V,
): (entries: Entries) => V {
  // Only the last list is held (the timeline holds it anyway), never a chain of older ones.
  let before: Entries | null = null;
  let value: V | undefined;
  let has = false;
  return (entries) => {
    if (has && before === entries) return value as V;
    if (has && before !== null) {
      const firstDiff = differenceFrom(entries, before);
      if (firstDiff !== undefined) {
        let unchanged = true;
        const end = Math.max(entries.length, before.length);
        for (let i = firstDiff; i < end && unchanged; i++) {
          const a = before[i];
          const b = entries[i];
          if (a === b) continue;
          const ia = a !== undefined && interest(a);
          const ib = b !== undefined && interest(b);
          if (!ia && !ib) continue;
          unchanged = ia && ib && same(a as TimelineEntry, b as TimelineEntry);
        }
        if (unchanged) {
          before = entries;
          return value as V;
        }
      }
    }
    value = compute(entries, has ? value : undefined);
    has = true;
    before = entries;
    return value;
  };
}

const typeIs = (entry: TimelineEntry, type: string): entry is ItemEntry => entry.kind === "item" && entry.payload.type === type;
const textOf = (value: unknown): string | null => (typeof value === "string" ? value : null);

// Steered messages.

const steeredInterest = (e: TimelineEntry) => e.kind === "turn" || typeIs(e, "user_message");
function steeredSame(a: TimelineEntry, b: TimelineEntry): boolean {
  if (a.kind === "turn" && b.kind === "turn") return a.status === b.status && a.endedAtMs === b.endedAtMs && a.key === b.key;
  if (a.kind === "item" && b.kind === "item") return a.key === b.key && a.startedAtMs === b.startedAtMs && a.endedAtMs === b.endedAtMs;
  return false;
}

/** Keys of user messages sent while a turn was under way. */
export function steeredKeys(entries: Entries): ReadonlySet<string> {
  const keys = new Set<string>();
  let horizon = Number.NEGATIVE_INFINITY;
  for (const entry of entries) {
    if (entry.kind === "turn") {
      horizon = entry.status === "started" ? Number.POSITIVE_INFINITY : (entry.endedAtMs ?? Number.NEGATIVE_INFINITY);
    } else if (typeIs(entry, "user_message")) {
      const at = entry.startedAtMs ?? entry.endedAtMs;
      if (at !== undefined && at <= horizon) keys.add(entry.key);
    }
  }
  return keys;
}

// Sub-agent tasks.

export type SubAgentTask = {
  key: string;
  label: string;
  agentType: string | null;
  prompt: string | null;
  output: string;
  status: "running" | "failed" | "done";
  startedAtMs?: number;
  endedAtMs?: number;
};

const isTask = (e: TimelineEntry): e is ItemEntry => typeIs(e, "tool_call") && e.payload.kind === "task";

export function taskOf(entry: ItemEntry): SubAgentTask {
  const p = entry.payload;
  const presentation = isObject(p.presentation) ? p.presentation : {};
  const label = textOf(presentation.task_label) ?? textOf(p.name) ?? "";
  const agentType = textOf(presentation.agent_type);
  return {
    key: entry.key,
    label,
    agentType: agentType === label ? null : agentType,
    prompt: textOf(presentation.prompt),
    output: textOf(p.output) ?? "",
    status: entry.streaming ? "running" : presentation.failed === true ? "failed" : "done",
    startedAtMs: entry.startedAtMs,
    endedAtMs: entry.endedAtMs,
  };
}

function sameTask(a: SubAgentTask, b: SubAgentTask): boolean {
  return (
    a.key === b.key &&
    a.label === b.label &&
    a.agentType === b.agentType &&
    a.prompt === b.prompt &&
    a.output === b.output &&
    a.status === b.status &&
    a.startedAtMs === b.startedAtMs &&
    a.endedAtMs === b.endedAtMs
  );
}

function subAgentTasks(entries: Entries, previous: readonly SubAgentTask[] | undefined): readonly SubAgentTask[] {
  const old = new Map((previous ?? []).map((t) => [t.key, t]));
  const tasks: SubAgentTask[] = [];
  for (const entry of entries) {
    if (!isTask(entry)) continue;
    const task = taskOf(entry);
    const kept = old.get(task.key);
    tasks.push(kept !== undefined && sameTask(kept, task) ? kept : task);
  }
  if (previous !== undefined && previous.length === tasks.length && tasks.every((t, i) => t === previous[i])) return previous;
  return tasks;
}

// Counts and the work mark.

const isFinishedWork = (e: TimelineEntry): e is ItemEntry =>
  (typeIs(e, "file_change") || typeIs(e, "command_exec")) && !(e as ItemEntry).streaming;

function workMark(entries: Entries): number {
  let mark = 0;
  for (const entry of entries) {
    let at: number | undefined;
    if (entry.kind === "turn" && entry.status !== "started") at = entry.endedAtMs;
    else if (isFinishedWork(entry)) at = entry.endedAtMs ?? entry.startedAtMs;
    if (at !== undefined && at > mark) mark = at;
  }
  return mark;
}

function cwdCount(entries: Entries): number {
  const dirs = new Set<string>();
  for (const entry of entries) {
    if (!typeIs(entry, "command_exec")) continue;
    const cwd = textOf(entry.payload.cwd);
    if (cwd !== null && cwd !== "") dirs.add(cwd);
  }
  return dirs.size;
}

export type TimelineDerived = {
  steeredKeys: ReadonlySet<string>;
  subAgentTasks: readonly SubAgentTask[];
  /** Agents count as running while a task runs (the goal's status is the screen's to add). */
  tasksRunning: boolean;
  editCount: number;
  cwdCount: number;
  workMark: number;
};

/** A set of memos for one chat; each value is recomputed only when the entries it reads change. */
export function createTimelineDerived(): (entries: Entries) => TimelineDerived {
  const steered = entryMemo(steeredInterest, steeredSame, (entries) => steeredKeys(entries));
  const tasks = entryMemo(isTask, (a, b) => sameTask(taskOf(a as ItemEntry), taskOf(b as ItemEntry)), subAgentTasks);
  const edits = entryMemo(
    (e) => typeIs(e, "file_change"),
    (a, b) => (a as ItemEntry).streaming === (b as ItemEntry).streaming,
    (entries) => entries.filter((e) => typeIs(e, "file_change") && !e.streaming).length,
  );
  const dirs = entryMemo(
    (e) => typeIs(e, "command_exec"),
    (a, b) => (a as ItemEntry).payload.cwd === (b as ItemEntry).payload.cwd,
    cwdCount,
  );
  const mark = entryMemo(
    (e) => (e.kind === "turn" && e.status !== "started") || isFinishedWork(e),
    (a, b) => a.kind === b.kind && (a as ItemEntry).endedAtMs === (b as ItemEntry).endedAtMs && (a as ItemEntry).startedAtMs === (b as ItemEntry).startedAtMs,
    workMark,
  );
  let last: TimelineDerived | null = null;
  return (entries) => {
    const next: TimelineDerived = {
      steeredKeys: steered(entries),
      subAgentTasks: tasks(entries),
      tasksRunning: false,
      editCount: edits(entries),
      cwdCount: dirs(entries),
      workMark: mark(entries),
    };
    next.tasksRunning = next.subAgentTasks.some((t) => t.status === "running");
    if (
      last !== null &&
      last.steeredKeys === next.steeredKeys &&
      last.subAgentTasks === next.subAgentTasks &&
      last.editCount === next.editCount &&
      last.cwdCount === next.cwdCount &&
      last.workMark === next.workMark
    ) {
      return last;
    }
    last = next;
    return next;
  };
}

/** The derived values of a chat's entries, as the same object while none of them changed. */
export function useTimelineDerived(entries: Entries): TimelineDerived {
  const derive = useMemo(() => createTimelineDerived(), []);
  return derive(entries);
}
