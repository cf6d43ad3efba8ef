// The page's access to a machine's reviews: one function per gateway method, the review-queue
// query and its key. Failures reach the caller unchanged; callers word them. The pending-approval
// query, the sidebar's queues hook and forking live with the lists that use them.

import { queryOptions } from "@tanstack/react-query";
import { decodeObject } from "../../platform/gateway/replies";
import { gwRequest } from "../../platform/gateway/request";
import { z } from "../../shared/schema";

export { listPendingApprovals, pendingApprovalsQuery, reviewQueueKey, useReviewQueues } from "../../model/chatlist/queues";
import { reviewQueueKey } from "../../model/chatlist/queues";
export { forkChat } from "../../model/chatlist/fork";


const queueEntrySchema = z.object({
  session_id: z.string(),
  change_seq: z.number(),
  reviewed_seq: z.number().optional().catch(undefined),
  changed_at_ms: z.number().catch(0),
});
export type ReviewQueueEntry = z.infer<typeof queueEntrySchema>;

export type ReviewComment = {
  session_id: string;
  checkout: string;
  path: string | null;
  line_start: number;
  line_end: number;
  side: "old" | "new" | null;
  excerpt: string;
  body: string;
};

/** The chat has changes nobody marked as reviewed. */
export function hasUnreviewed(entry: ReviewQueueEntry): boolean {
  return entry.change_seq > (entry.reviewed_seq ?? 0);
}

export async function setReviewed(hostId: string, params: { session_id: string; seq: number }): Promise<void> {
  await gwRequest(hostId, "session.set_reviewed", params);
}

export async function getReviewQueue(hostId: string): Promise<ReviewQueueEntry[]> {
  const result = await gwRequest(hostId, "review.queue", {}, decodeObject);
  // An entry that cannot be read is left out; the others still show their marks.
  const sessions: unknown[] = Array.isArray(result.sessions) ? result.sessions : [];
  return sessions.flatMap((raw) => {
    const entry = queueEntrySchema.safeParse(raw);
    return entry.success ? [entry.data] : [];
  });
}

export async function addReviewComment(hostId: string, comment: ReviewComment): Promise<unknown> {
  return (await gwRequest(hostId, "review.comment_add", comment, decodeObject)).comment;
}

export async function listReviewComments(hostId: string, sessionId: string): Promise<unknown> {
  return (await gwRequest(hostId, "review.comment_list", { session_id: sessionId }, decodeObject)).comments;
}

export async function deleteReviewComment(hostId: string, commentId: string): Promise<void> {
  await gwRequest(hostId, "review.comment_delete", { comment_id: commentId });
}

export const getReviewDiff = (hostId: string, params: { session_id: string; worktree_path: string; base_ref: string }) =>
  gwRequest(hostId, "review.diff", params, decodeObject);

/** `delivery_id` is a random UUID, the same one when the same send is tried again. */
export const sendReview = (hostId: string, params: { session_id: string; reviewed_seq: number; delivery_id: string }) =>
  gwRequest(hostId, "review.send", params, decodeObject);

export async function dispatchReview(
  hostId: string,
  params: { session_id: string; agent_id: string; checkout: string; base_ref: string },
): Promise<unknown> {
  return (await gwRequest(hostId, "review.dispatch", params, decodeObject)).session_id;
}

export const listReviews = (hostId: string, sessionId: string) => gwRequest(hostId, "review.list", { session_id: sessionId }, decodeObject);

export async function forwardReview(hostId: string, sessionId: string): Promise<unknown> {
  return (await gwRequest(hostId, "review.forward", { session_id: sessionId }, decodeObject)).origin_session_id;
}


export const reviewQueueQuery = (hostId: string) =>
  queryOptions({ queryKey: reviewQueueKey(hostId), queryFn: () => getReviewQueue(hostId), retry: false });
