// Incremental recomputation of a derived list. Each output list remembers its input (weakly), its
// options and checkpoints: one { input index, output index } pair per anchor (an input element that
// produced an output element with the same key). When the next input derives from the remembered
// one, the work restarts at the last-but-one checkpoint before the first change, so a streaming
// delta at the end of a 10,000-entry chat costs a few elements instead of the whole list.

import { differenceFromId, firstDifference, listId, recordDerivation } from "./derivation";

export type Checkpoint = { input: number; output: number };

/** The result of one run over `input` from an index: output elements and their checkpoints. */
export type RunResult<O> = {
  output: O[];
  /** Absolute input indices; output indices relative to the start of `output`. */
  checkpoints: Checkpoint[];
};

/** `input` is the number of the input list (see derivation.ts), so a memo never keeps its input alive. */
type Memo = { input: number; options: unknown; checkpoints: readonly Checkpoint[] };

const memos = new WeakMap<readonly unknown[], Memo>();

/** The last index of `checkpoints` whose input index is at or before `limit`, or -1. */
function lastAtOrBefore(checkpoints: readonly Checkpoint[], limit: number): number {
  let lo = 0;
  let hi = checkpoints.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if ((checkpoints[mid] as Checkpoint).input <= limit) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

/** Whether `old` from index `from` on equals `fresh` shifted by `shift` in its output indices. */
function sameTail(old: readonly Checkpoint[], from: number, fresh: readonly Checkpoint[], shift: number): boolean {
  if (old.length - from !== fresh.length) return false;
  for (let i = 0; i < fresh.length; i++) {
    const x = old[from + i] as Checkpoint;
    const y = fresh[i] as Checkpoint;
    if (x.input !== y.input || x.output !== y.output + shift) return false;
  }
  return true;
}

/**
 * The output for `input`, computed incrementally against `previous` when possible. `run` derives the
 * output for `input` from index `from` on, reusing the objects in `reuse` (the previous output from
 * the restart point on) where they are still equal.
 */
export function deriveIncrementally<I, O, Options>(
  input: readonly I[],
  previous: readonly O[] | undefined,
  options: Options,
  sameOptions: (a: Options, b: Options) => boolean,
  run: (input: readonly I[], from: number, reuse: readonly O[], options: Options) => RunResult<O>,
): readonly O[] {
  const memo = previous === undefined ? undefined : memos.get(previous);
  const inputId = listId(input);
  const optionsMatch = memo !== undefined && sameOptions(memo.options as Options, options);
  if (previous !== undefined && memo?.input === inputId && optionsMatch) return previous;

  let restart: Checkpoint = { input: 0, output: 0 };
  let keptCount = 0;
  const firstDiff = memo === undefined ? undefined : differenceFromId(input, memo.input);
  if (previous !== undefined && memo !== undefined && optionsMatch && firstDiff !== undefined) {
    const last = lastAtOrBefore(memo.checkpoints, firstDiff);
    if (last >= 1) {
      restart = memo.checkpoints[last - 1] as Checkpoint;
      keptCount = last - 1;
    }
  }

  const reuse = previous === undefined ? [] : restart.output === 0 ? previous : previous.slice(restart.output);
  const result = run(input, restart.input, reuse, options);
  let output: readonly O[] = result.output;
  if (restart.output > 0 && previous !== undefined) {
    const joined = previous.slice(0, restart.output);
    for (const o of result.output) joined.push(o);
    output = joined;
  }
  // While an answer streams the checkpoints stay the same: the old list is kept without copying it.
  let checkpoints: readonly Checkpoint[];
  if (memo !== undefined && sameTail(memo.checkpoints, keptCount, result.checkpoints, restart.output)) {
    checkpoints = memo.checkpoints;
  } else {
    const fresh = memo === undefined ? [] : memo.checkpoints.slice(0, keptCount);
    for (const c of result.checkpoints) fresh.push({ input: c.input, output: c.output + restart.output });
    checkpoints = fresh;
  }

  const entry: Memo = { input: inputId, options, checkpoints };
  const differs = previous === undefined ? 0 : firstDifference(output, previous, restart.output);
  if (previous !== undefined && output.length === previous.length && differs === output.length) {
    // Nothing visible changed: the same list goes on, now remembering the new input.
    memos.set(previous, entry);
    return previous;
  }
  memos.set(output, entry);
  if (previous !== undefined) recordDerivation(output, previous, differs);
  return output;
}

/** Objects of `reuse` by key, built on first use. */
export function reuseByKey<O extends { key: string }>(reuse: readonly O[]): (key: string) => O | undefined {
  let map: Map<string, O> | null = null;
  return (key) => {
    if (reuse.length === 0) return undefined;
    map ??= new Map(reuse.map((o) => [o.key, o]));
    return map.get(key);
  };
}
