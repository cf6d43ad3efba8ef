// Whether a row is archived, and the archive holds: while an archive or restore is being decided
// or sent, the row shows the held state instead of its own, so it leaves (or rejoins) the lists
// at once.

import { conversationKey } from "../../platform/gateway/keys";
import { createStore, useStore } from "../../shared/store";

export type ArchiveReason = { kind: "session"; archivedAtMs: number } | { kind: "project"; archivedAtMs: number };

type Archivable = { hiddenAtMs: number | null; workspaceHiddenAtMs: number | null; createdAtMs: number };

export function archiveReason(row: Archivable): ArchiveReason | undefined {
  if (row.hiddenAtMs !== null) return { kind: "session", archivedAtMs: row.hiddenAtMs };
  if (row.workspaceHiddenAtMs !== null && row.createdAtMs <= row.workspaceHiddenAtMs) {
    return { kind: "project", archivedAtMs: row.workspaceHiddenAtMs };
  }
  return undefined;
}

type Hold = { at: number | null };

export const archiveHoldsStore = createStore<{ holds: Record<string, Hold> }>()(() => ({ holds: {} }));

export function useArchiveHolds(): Record<string, Hold> {
  return useStore(archiveHoldsStore, (s) => s.holds);
}

/** Shows the chat as archived (or restored) until the returned release is called. */
export function holdArchived(hostId: string, sessionId: string, archived: boolean): () => void {
  const key = conversationKey({ hostId, sessionId });
  const hold: Hold = { at: archived ? Date.now() : null };
  archiveHoldsStore.setState((s) => ({ holds: { ...s.holds, [key]: hold } }));
  return () => {
    const holds = archiveHoldsStore.getState().holds;
    if (holds[key] !== hold) return;
    const next = { ...holds };
    delete next[key];
    archiveHoldsStore.setState({ holds: next });
  };
}

/** The row with its hold applied (the same row when it has none or the hold changes nothing). */
export function withHold<R extends { hostId: string; sessionId: string; hiddenAtMs: number | null }>(
  row: R,
  holds: Readonly<Record<string, Hold>>,
  cache: WeakMap<R, { hold: Hold; row: R }>,
): R {
  const hold = holds[conversationKey(row)];
  if (hold === undefined || hold.at === row.hiddenAtMs) return row;
  const known = cache.get(row);
  if (known?.hold === hold) return known.row;
  const held = { ...row, hiddenAtMs: hold.at };
  cache.set(row, { hold, row: held });
  return held;
}
