// The review comment form and a comment row of a branch review.

import { useState } from "react";
import { Button } from "../../ui/controls/Button";
import { isPending, type Comment } from "./useBranchComments";

export function CommentForm({ label, initial = "", onAdd, onCancel }: { label: string; initial?: string; onAdd: (body: string) => void; onCancel: () => void }) {
  const [body, setBody] = useState(initial);
  const blank = body.trim() === "";
  return (
    <div className="flex flex-col gap-1 px-2 py-1.5" data-testid="comment-form">
      <span className="font-mono text-[11.5px] text-cx-text-3">{label}</span>
      <textarea
        autoFocus
        rows={2}
        value={body}
        aria-label={`Comment on ${label}`}
        onChange={(e) => setBody(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            onCancel();
          } else if (e.key === "Enter" && (e.metaKey || e.ctrlKey) && !blank) {
            e.preventDefault();
            onAdd(body);
          }
        }}
        className="rounded border border-cx-border bg-cx-canvas px-1.5 py-1 text-[12.5px]"
      />
      <div className="flex gap-1.5">
        <Button size={24} variant="primary" disabled={blank} onClick={() => onAdd(body)}>
          Add
        </Button>
        <Button size={24} onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

export function CommentRow({ comment, onDelete }: { comment: Comment; onDelete: () => void }) {
  const lines = comment.path === null ? null : comment.line_end > comment.line_start ? `${comment.line_start}–${comment.line_end}` : `${comment.line_start}`;
  return (
    <div className="flex items-start gap-2 px-2 py-1" data-testid="comment">
      {lines !== null && <span className="shrink-0 font-mono text-[11.5px] text-cx-text-3">{lines}</span>}
      <p className="min-w-0 flex-1 whitespace-pre-wrap">{comment.body}</p>
      <Button size={24} disabled={isPending(comment)} onClick={onDelete}>
        Delete
      </Button>
    </div>
  );
}
