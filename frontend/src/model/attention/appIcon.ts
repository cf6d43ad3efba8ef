// The state word of the app icon over every chat: what needs the user wins, then a failed turn,
// then work in progress, then unread answers. Only macOS shows it; elsewhere nothing is sent.

import { useEffect, useMemo } from "react";
import { setAppIcon } from "../../platform/bridge/commands";
import { inShell } from "../../platform/bridge/ipc";
import { isMac } from "../../platform/bridge/platform";
import type { AppIconState as SentState } from "../../platform/bridge/types";
import { isUp, type ConnectionRecord } from "../../platform/connection/store";

export type AppIconState = "needs_action" | "failed" | "running" | "unread" | "idle";

export type IconRow = {
  hostId: string;
  hostUp: boolean;
  state: string;
  pendingApprovals: number;
  unread: boolean;
  errored: boolean;
  hiddenAtMs: number | null;
  workspaceHiddenAtMs: number | null;
  pending?: boolean;
};

export function appIconState(rows: readonly IconRow[]): AppIconState {
  const needsAction = (r: IconRow) => r.state === "requires_action" || r.pendingApprovals > 0;
  const idleUnread = (r: IconRow) => r.state === "idle" && r.unread && r.hiddenAtMs === null && r.workspaceHiddenAtMs === null;
  if (rows.some((r) => r.hostUp && needsAction(r))) return "needs_action";
  if (rows.some((r) => idleUnread(r) && r.errored)) return "failed";
  if (rows.some((r) => r.hostUp && (r.state === "running" || r.pending === true))) return "running";
  if (rows.some(idleUnread)) return "unread";
  return "idle";
}

// Calls go out one after another, each after the previous one settled.
let chain: Promise<unknown> = Promise.resolve();

function send(state: AppIconState): void {
  chain = chain
    .then(() => setAppIcon(state as unknown as SentState))
    .catch((error: unknown) => console.warn("Could not update the app icon", error));
}

export function useAppIconState(
  liveRows: readonly IconRow[],
  placeholderRows: readonly IconRow[],
  conn: Record<string, ConnectionRecord>,
): AppIconState {
  const state = useMemo(
    () => appIconState([...liveRows, ...placeholderRows.map((r) => ({ ...r, hostUp: isUp(conn[r.hostId]) }))]),
    [liveRows, placeholderRows, conn],
  );
  const sends = inShell && isMac;
  useEffect(() => {
    if (sends) send(state);
  }, [sends, state]);
  useEffect(() => () => {
    if (sends) send("idle");
  }, [sends]);
  return state;
}
