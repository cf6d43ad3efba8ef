// The review comments of one branch of a chat: the gateway's list with the page's own changes on
// top (a comment being saved shows at once under a "pending:" id, a deleted one goes at once and
// comes back at its place when the gateway refuses), and sending them to the chat as one review.
// A send that failed is tried again with the same delivery id, so the chat never gets it twice,
// unless a comment was deleted meanwhile.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useMemo, useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { z } from "../../shared/schema";
import { toast, toastError } from "../../platform/toast";
import { addReviewComment, deleteReviewComment, listReviewComments, reviewQueueKey, sendReview } from "../../features/review";

export const commentSchema = z.object({
  id: z.string(),
  session_id: z.string(),
  checkout: z.string(),
  path: z.string().nullable(),
  line_start: z.number(),
  line_end: z.number(),
  side: z.enum(["old", "new"]).nullable().catch(null),
  excerpt: z.string().catch(""),
  body: z.string(),
  created_at_ms: z.number().catch(0),
});
export type Comment = z.infer<typeof commentSchema>;

export type Draft = { path: string | null; lineStart: number; lineEnd: number; side: "old" | "new" | null; excerpt: string; body: string };

export function decodeComments(value: unknown): Comment[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((c) => {
    const r = commentSchema.safeParse(c);
    return r.success ? [r.data] : [];
  });
}

export const isPending = (c: Comment) => c.id.startsWith("pending:");

const uuid = () => (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function" ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`);

export const commentsKey = (hostId: string, sessionId: string) => ["review.comments", hostId, sessionId] as const;

type Delivery = { key: string; id: string; failed: boolean };

/** The delivery id of the next send: the failed one again for the same review, else a new one. */
export function nextDelivery(last: Delivery | null, key: string, newId: () => string): Delivery {
  if (last !== null && last.key === key && last.failed) return { ...last, failed: false };
  return { key, id: newId(), failed: false };
}

export function useBranchComments(hostId: string, sessionId: string | null, checkout: string, base: string) {
  const client = useQueryClient();
  const key = useMemo(() => commentsKey(hostId, sessionId ?? ""), [hostId, sessionId]);
  const list = useQuery({ queryKey: key, queryFn: () => listReviewComments(hostId, sessionId ?? ""), enabled: sessionId !== null, retry: false });
  const [pending, setPending] = useState<Comment[]>([]);
  const [removed, setRemoved] = useState<ReadonlySet<string>>(new Set());
  const [delivery, setDelivery] = useState<Delivery | null>(null);
  const [sending, setSending] = useState(false);

  const comments = useMemo(
    () => [...decodeComments(list.data).filter((c) => c.checkout === checkout && !removed.has(c.id)), ...pending],
    [list.data, checkout, removed, pending],
  );

  /** Adds a comment; resolves false (the caller reopens its form) when the gateway refuses. */
  const add = useCallback(
    async (draft: Draft): Promise<boolean> => {
      if (sessionId === null) return false;
      const lineEnd = Math.max(draft.lineEnd, draft.lineStart);
      const shown: Comment = {
        id: `pending:${uuid()}`,
        session_id: sessionId,
        checkout,
        path: draft.path,
        line_start: draft.lineStart,
        line_end: lineEnd,
        side: draft.path === null ? null : (draft.side ?? "new"),
        excerpt: draft.excerpt,
        body: draft.body,
        created_at_ms: Date.now(),
      };
      setPending((p) => [...p, shown]);
      try {
        const saved = commentSchema.safeParse(
          await addReviewComment(hostId, {
            session_id: sessionId,
            checkout,
            path: draft.path,
            line_start: draft.path === null ? 0 : draft.lineStart,
            line_end: draft.path === null ? 0 : lineEnd,
            side: draft.path === null ? null : (draft.side ?? "new"),
            excerpt: draft.path === null ? "" : draft.excerpt,
            body: draft.body,
          }),
        );
        if (saved.success) client.setQueryData(key, (old: unknown) => [...(Array.isArray(old) ? old : []), saved.data]);
        setPending((p) => p.filter((c) => c.id !== shown.id));
        void client.invalidateQueries({ queryKey: key });
        return true;
      } catch (error) {
        setPending((p) => p.filter((c) => c.id !== shown.id));
        toastError(`Couldn’t add the comment: ${errorText(error)}`);
        return false;
      }
    },
    [client, key, hostId, sessionId, checkout],
  );

  const remove = useCallback(
    async (comment: Comment) => {
      setRemoved((r) => new Set(r).add(comment.id));
      // A deleted comment makes the next send a new review.
      setDelivery(null);
      try {
        await deleteReviewComment(hostId, comment.id);
        void client.invalidateQueries({ queryKey: commentsKey(hostId, sessionId ?? "") });
      } catch (error) {
        setRemoved((r) => {
          const next = new Set(r);
          next.delete(comment.id);
          return next;
        });
        toastError(`Couldn’t delete the comment: ${errorText(error)}`);
      }
    },
    [client, hostId, sessionId],
  );

  const send = useCallback(
    async (reviewedSeq: number) => {
      if (sessionId === null) return;
      const reviewKey = [hostId, sessionId, checkout, base].join("\u0000");
      const next = nextDelivery(delivery, reviewKey, uuid);
      const sent = new Set(comments.map((c) => c.id));
      setDelivery(next);
      setSending(true);
      try {
        const result = await sendReview(hostId, { session_id: sessionId, reviewed_seq: reviewedSeq, delivery_id: next.id });
        setDelivery(null);
        toast(result?.steered === true ? "Review sent to the running turn" : "Review sent");
        client.setQueryData(commentsKey(hostId, sessionId), (old: unknown) => decodeComments(old).filter((c) => !sent.has(c.id)));
        void client.invalidateQueries({ queryKey: commentsKey(hostId, sessionId) });
        void client.invalidateQueries({ queryKey: reviewQueueKey(hostId) });
      } catch (error) {
        setDelivery({ ...next, failed: true });
        toastError(`Couldn’t send the review: ${errorText(error)}`);
      } finally {
        setSending(false);
      }
    },
    [client, hostId, sessionId, checkout, base, delivery, comments],
  );

  return { comments, add, remove, send, sending, saving: comments.some(isPending) };
}
