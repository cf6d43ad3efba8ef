// The chats waiting for the user across every machine: those that need action and those the
// machine lists as waiting for an approval, oldest first. The machines' approval lists and review
// queues are asked again whenever a chat starts or stops waiting, or becomes idle.

import { queryOptions, useQueries, useQueryClient, type UseQueryResult } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo } from "react";
import { colonKey } from "../../platform/gateway/keys";
import { decodePendingApprovals, type PendingApproval } from "../../platform/gateway/replies";
import { gwRequest } from "../../platform/gateway/request";
import type { ChatRow } from "./rows";

export async function listPendingApprovals(hostId: string): Promise<PendingApproval[]> {
  return gwRequest(hostId, "approval.pending", {}, decodePendingApprovals);
}

/** The key of a machine's review queue, kept fresh here with the approvals and read by the review mark. */
export const reviewQueueKey = (hostId: string) => ["review.queue", hostId] as const;

export const pendingApprovalsQuery = (hostId: string) =>
  queryOptions({ queryKey: ["approval.pending", hostId], queryFn: () => listPendingApprovals(hostId), retry: false });

const needsAction = (r: ChatRow) => r.state === "requires_action" || r.pendingApprovals > 0;

export function useReviewQueues(rows: readonly ChatRow[]): { rows: readonly ChatRow[]; waiting: ChatRow[] } {
  const client = useQueryClient();
  const machines = useMemo(() => [...new Set(rows.filter((r) => r.hostUp).map((r) => r.hostId))].sort(), [rows]);
  const combine = useCallback((results: UseQueryResult<PendingApproval[]>[]) => results.map((r) => r.data), []);
  const answers = useQueries({ queries: machines.map(pendingApprovalsQuery), combine });

  const freshness = useMemo(() => {
    const waiting = rows.filter(needsAction).length;
    const idle = rows.filter((r) => r.state === "idle" && r.pending !== true && r.hostUp).map((r) => colonKey(r.hostId, r.sessionId));
    return `${waiting}\u0000${idle.join("\u0001")}`;
  }, [rows]);
  useEffect(() => {
    // The review queue follows the same rule: a turn that ends may have made changes since the
    // last review, and a chat's review mark must not keep its check.
    void client.invalidateQueries({ queryKey: ["approval.pending"] });
    void client.invalidateQueries({ queryKey: ["review.queue"] });
  }, [client, freshness]);

  const waiting = useMemo(() => {
    const approvals = new Set<string>();
    machines.forEach((hostId, i) => {
      for (const entry of answers[i] ?? []) if (typeof entry.session === "string") approvals.add(colonKey(hostId, entry.session));
    });
    return rows
      .filter((r) => r.hostUp && r.pending !== true && (needsAction(r) || approvals.has(colonKey(r.hostId, r.sessionId))))
      .sort((a, b) => a.lastActivityMs - b.lastActivityMs);
  }, [rows, machines, answers]);
  return { rows, waiting };
}
