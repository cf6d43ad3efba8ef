// The Worktrees screen of one machine: a project's git worktrees with the chats that use them,
// creating and removing worktrees, and one branch opened in BranchReview, which shows its diff
// against its base and merges it. Branch and base names are checked as git would before they
// are sent.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { ArrowLeft } from "lucide-react";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { useLatest } from "../../shared/latest";
import { errorText, isMethodNotFound } from "../../platform/bridge/errors";
import type { ChatRow } from "../../model/chatlist/rows";
import { useFleetContext } from "../../model/chatlist/context";
import { checkoutsQuery, worktreeDiffQuery, worktreeListQuery } from "../../platform/gateway/queries";
import { worktreeCreate, worktreeDiff as fetchWorktreeDiff, worktreeMerge, worktreeRemove } from "../../platform/gateway/request";
import type { Selection } from "../../ui/diff/LazyDiffView";
import { Tooltip } from "../../ui/controls/Tooltip";
import { CommentForm, CommentRow } from "./CommentForm";
import { getReviewDiff, reviewQueueKey, setReviewed, checkoutSchema, Counts, StatusLetter, ReviewWith } from "../../features/review";
import { useBranchComments } from "./useBranchComments";
import { LazyDiffView } from "../../ui/diff/LazyDiffView";
import type { DeepLink } from "../../model/nav/views";
import { Button } from "../../ui/controls/Button";
import { baseChat, branchChat, chatsOfWorktree, decodeFiles, decodeWorktrees, diffTotals, formErrors, mergeOutcomeSchema, plural, projectLabel, projectsOf, type MergeOutcome, type Totals, type Worktree } from "./worktrees";

const DIFF_STALE_MS = 30_000;

export type WorktreesProps = { hostId: string; deepLink?: DeepLink; onOpenChat: (hostId: string, sessionId: string) => void };

export function WorktreesScreen({ hostId, deepLink, onOpenChat }: WorktreesProps) {
  const fleet = useFleetContext();
  const rows = useMemo(() => (fleet?.fleetRows ?? []).filter((r) => r.hostId === hostId), [fleet?.fleetRows, hostId]);
  const [project, setProject] = useState<string | null>(deepLink?.repoPath ?? null);

  if (project === null) {
    const projects = projectsOf(rows);
    return (
      <div className="min-h-0 flex-1 overflow-y-auto p-4">
        <h2 className="mb-2 text-[12px] font-semibold tracking-wide text-cx-text-3 uppercase">Projects</h2>
        {projects.length === 0 && <p className="text-[13px] text-cx-text-2">No projects on this machine</p>}
        {projects.map((p) => (
          <button key={p.path} type="button" onClick={() => setProject(p.path)} className="flex w-full flex-col items-start rounded-md px-2 py-1.5 text-left hover:bg-cx-chip">
            <span className="text-[13px]">{p.label}</span>
            <span className="font-mono text-[11.5px] text-cx-text-3">{p.path}</span>
          </button>
        ))}
      </div>
    );
  }
  return (
    <ProjectView
      key={project}
      hostId={hostId}
      project={project}
      rows={rows}
      deepLink={deepLink?.repoPath === project ? deepLink : undefined}
      onBack={deepLink?.repoPath === project ? undefined : () => setProject(null)}
      onOpenChat={onOpenChat}
    />
  );
}

function ProjectView(props: { hostId: string; project: string; rows: ChatRow[]; deepLink?: DeepLink; onBack?: () => void; onOpenChat: WorktreesProps["onOpenChat"] }) {
  const { hostId, project, rows } = props;
  const client = useQueryClient();
  const list = useQuery(worktreeListQuery(hostId, project));
  const worktrees = useMemo(() => decodeWorktrees(list.data), [list.data]);
  const [formOpen, setFormOpen] = useState(false);
  const [armed, setArmed] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [removeError, setRemoveError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<{ path?: string; branch?: string } | null>(
    props.deepLink?.worktreePath !== undefined ? { path: props.deepLink.worktreePath } : props.deepLink?.branch !== undefined ? { branch: props.deepLink.branch } : null,
  );
  const [totals, setTotals] = useState<Record<string, Totals | null>>({});
  const label = projectLabel(rows, project);

  const refetchLists = () => {
    for (const method of ["worktree.list", "worktree.unattached", "worktree.hidden"]) void client.invalidateQueries({ queryKey: [method, hostId, project] });
  };

  const remove = async (w: Worktree) => {
    if (armed !== w.path) {
      setArmed(w.path);
      return;
    }
    setRemoving(w.path);
    setRemoveError(null);
    try {
      await worktreeRemove(hostId, { workspace_path: project, path: w.path, force: w.status === "dirty" });
      client.setQueryData(worktreeListQuery(hostId, project).queryKey, (old: unknown[] | undefined) => decodeWorktrees(old).filter((x) => x.path !== w.path));
      setArmed(null);
      if (chosen?.path === w.path || chosen?.branch === w.branch) setChosen(null);
      refetchLists();
    } catch (error) {
      setRemoveError(errorText(error));
    } finally {
      setRemoving(null);
    }
  };

  const removeControl = (w: Worktree) => (
    <Button size={24} variant={armed === w.path ? "danger" : "secondary"} disabled={removing === w.path} onClick={() => void remove(w)}>
      {removing === w.path ? "Removing…" : armed === w.path ? (w.status === "dirty" ? "Discard changes and remove" : "Confirm remove") : "Remove"}
    </Button>
  );

  const selected = chosen === null ? undefined : worktrees.find((w) => (chosen.path !== undefined ? w.path === chosen.path : w.branch === chosen.branch));
  const showPanel = chosen !== null && (selected !== undefined || list.data === undefined || chosen.branch !== undefined);

  if (showPanel && chosen !== null) {
    const w = selected;
    return (
      <div className="flex min-h-0 flex-1 flex-col">
        <div className="flex items-center gap-2 border-b border-cx-border-soft px-3 py-1.5">
          <Button
            size={24}
            onClick={() => {
              setChosen(null);
              setArmed(null);
              setRemoveError(null);
            }}
          >
            <ArrowLeft className="size-3.5" /> {label}
          </Button>
        </div>
        {removeError !== null && <p className="px-3 py-1 text-[12.5px] text-cx-red">{removeError}</p>}
        <BranchReview
          key={`${project}\u0000${w?.path ?? chosen.path ?? chosen.branch ?? ""}`}
          hostId={hostId}
          workspacePath={project}
          branch={w?.branch ?? chosen.branch ?? ""}
          worktree={w ?? null}
          listArrived={list.data !== undefined}
          chat={w === undefined ? null : branchChat(rows, project, w)}
          removeSlot={w !== undefined && chatsOfWorktree(rows, project, w).length === 0 ? removeControl(w) : null}
          onStats={(t) => w !== undefined && setTotals((all) => ({ ...all, [w.path]: t }))}
          onMerged={refetchLists}
        />
      </div>
    );
  }

  const base = baseChat(rows, project);
  return (
    <div className="min-h-0 flex-1 overflow-y-auto">
      <div className="flex flex-wrap items-center gap-2 border-b border-cx-border-soft px-3 py-2">
        {props.onBack !== undefined && (
          <button type="button" aria-label="Projects" onClick={props.onBack} className="rounded p-0.5 hover:bg-cx-chip">
            <ArrowLeft className="size-4" />
          </button>
        )}
        <h2 className="text-[14px] font-semibold">{label}</h2>
        <span className="hidden font-mono text-[11.5px] text-cx-text-3 sm:inline">{project}</span>
        {list.data !== undefined && <span className="text-[12.5px] text-cx-text-2">{plural(worktrees.length, "worktree", "worktrees")}</span>}
        <span className="flex-1" />
        {!formOpen && (
          <Button size={24} onClick={() => setFormOpen(true)}>
            New worktree
          </Button>
        )}
      </div>
      {list.isError && <p className="px-3 py-1 text-[12.5px] text-cx-red">{errorText(list.error)}</p>}
      {removeError !== null && <p className="px-3 py-1 text-[12.5px] text-cx-red">{removeError}</p>}
      {formOpen && (
        <CreateForm
          hostId={hostId}
          project={project}
          onClose={() => setFormOpen(false)}
          onCreated={(w) => {
            client.setQueryData(worktreeListQuery(hostId, project).queryKey, (old: unknown[] | undefined) => [...decodeWorktrees(old).filter((x) => x.path !== w.path), w]);
            refetchLists();
          }}
        />
      )}
      <BaseRow hostId={hostId} chat={base} />
      {list.isPending && <p className="px-3 py-2 text-[12.5px] text-cx-text-3">Listing…</p>}
      {worktrees.map((w) => (
        <WorktreeRow
          key={w.path}
          hostId={hostId}
          project={project}
          worktree={w}
          chats={chatsOfWorktree(rows, project, w)}
          reported={totals[w.path]}
          removeControl={removeControl(w)}
          onReview={() => setChosen({ path: w.path })}
          onOpenChat={props.onOpenChat}
        />
      ))}
    </div>
  );
}

function CreateForm({ hostId, project, onClose, onCreated }: { hostId: string; project: string; onClose: () => void; onCreated: (w: Worktree) => void }) {
  const [branch, setBranch] = useState("");
  const [base, setBase] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const problems = formErrors(branch, base);
  const blocked = sending || branch.trim() === "" || problems.branch !== null || problems.base !== null;
  const create = async () => {
    if (blocked) return;
    setSending(true);
    setError(null);
    try {
      const base_ref = base.trim();
      const made = await worktreeCreate(hostId, { workspace_path: project, branch: branch.trim(), ...(base_ref !== "" ? { base_ref } : {}) });
      const decoded = decodeWorktrees([made]);
      if (decoded[0] !== undefined) onCreated(decoded[0]);
      setBranch("");
      setBase("");
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSending(false);
    }
  };
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") onClose();
    if (event.key === "Enter") void create();
  };
  return (
    <form
      className="flex flex-wrap items-end gap-2 border-b border-cx-border-soft px-3 py-2 text-[12.5px]"
      onSubmit={(event) => {
        event.preventDefault();
        void create();
      }}
    >
      <label className="flex flex-col gap-0.5">
        Branch
        <input autoFocus required value={branch} placeholder="branch" onChange={(e) => setBranch(e.target.value)} onKeyDown={onKeyDown} className="rounded border border-cx-border px-1.5 py-0.5 font-mono" />
      </label>
      <label className="flex flex-col gap-0.5">
        Base ref (optional)
        <input value={base} placeholder="from HEAD" onChange={(e) => setBase(e.target.value)} onKeyDown={onKeyDown} className="rounded border border-cx-border px-1.5 py-0.5 font-mono" />
      </label>
      <Button size={24} type="submit" disabled={blocked}>
        {sending ? "Creating…" : "Create"}
      </Button>
      <Button size={24} onClick={onClose}>
        Cancel
      </Button>
      {(problems.branch ?? problems.base ?? error) !== null && <p className="w-full text-cx-red">{problems.branch ?? problems.base ?? error}</p>}
    </form>
  );
}

function useCheckout(hostId: string, chat: ChatRow | null, path: string | null) {
  const checkouts = useQuery({ ...checkoutsQuery(hostId, chat?.sessionId ?? ""), enabled: chat !== null, staleTime: DIFF_STALE_MS });
  if (!Array.isArray(checkouts.data)) return null;
  for (const raw of checkouts.data) {
    const c = checkoutSchema.safeParse(raw);
    if (c.success && (path === null || c.data.checkout === path)) return c.data;
  }
  return null;
}

function BaseRow({ hostId, chat }: { hostId: string; chat: ChatRow | null }) {
  const checkout = useCheckout(hostId, chat, null);
  return (
    <div className="flex items-center gap-2 px-3 py-1.5 text-[12.5px] text-cx-text-2">
      <span>{checkout?.branch ?? "base checkout"}</span>
      {checkout?.dirty === true && <Tag>uncommitted</Tag>}
    </div>
  );
}

function Tag({ children, tone = "plain" }: { children: ReactNode; tone?: "plain" | "red" }) {
  return <span className={`rounded bg-cx-chip px-1 text-[11px] ${tone === "red" ? "text-cx-red" : "text-cx-text-2"}`}>{children}</span>;
}

function WorktreeRow(props: {
  hostId: string;
  project: string;
  worktree: Worktree;
  chats: ChatRow[];
  reported: Totals | null | undefined;
  removeControl: ReactNode;
  onReview: () => void;
  onOpenChat: WorktreesProps["onOpenChat"];
}) {
  const { hostId, worktree: w, chats } = props;
  const missing = w.status === "missing";
  const diff = useQuery({ ...worktreeDiffQuery(hostId, w.path, w.base_ref), enabled: !missing, staleTime: DIFF_STALE_MS });
  const checkout = useCheckout(hostId, chats[0] ?? null, w.path);
  const totals = props.reported ?? (diff.data !== undefined ? diffTotals(decodeFiles(diff.data)) : null);
  const first = chats[0];
  return (
    <div className="flex flex-wrap items-center gap-2 border-b border-cx-border-soft px-3 py-1.5 text-[12.5px]" data-worktree={w.path}>
      <span className="font-mono font-medium">{w.branch}</span>
      {first !== undefined ? (
        <button type="button" className="truncate text-cx-text-2 hover:underline" onClick={() => props.onOpenChat(hostId, first.sessionId)}>
          {first.title}
          {chats.length > 1 && ` +${chats.length - 1}`}
        </button>
      ) : (
        <span className="text-cx-text-3">No chat</span>
      )}
      {w.status === "dirty" && <Tag>uncommitted</Tag>}
      {missing && <Tag tone="red">missing</Tag>}
      {!missing && (checkout?.ahead ?? 0) > 0 && <Tag>{checkout?.ahead} ahead</Tag>}
      {totals !== null && (totals.added > 0 || totals.removed > 0) && <Counts added={totals.added} removed={totals.removed} zeroShown={false} />}
      <span className="flex-1" />
      {first !== undefined && (
        <Button size={24} onClick={() => props.onOpenChat(hostId, first.sessionId)}>
          Open chat
        </Button>
      )}
      {!missing && (
        <Button size={24} onClick={props.onReview}>
          Review
        </Button>
      )}
      {chats.length === 0 && props.removeControl}
    </div>
  );
}

export type BranchReviewProps = {
  hostId: string;
  workspacePath: string;
  branch: string;
  worktree: Worktree | null;
  listArrived: boolean;
  chat: ChatRow | null;
  removeSlot: ReactNode;
  onStats: (totals: Totals | null) => void;
  onMerged: () => void;
};

/** Chat, worktree, base and sequence already marked reviewed in this page's life. */
const markedReviewed = new Set<string>();

export function BranchReview(props: BranchReviewProps) {
  const { hostId, worktree: w, onStats } = props;
  const client = useQueryClient();
  const base = w?.base_ref ?? "";
  const chatId = props.chat?.sessionId ?? null;
  const enabled = w !== null && w.status !== "missing";
  // With a chat, the diff comes with the chat's review sequence.
  const worktreeDiff = useQuery({ ...worktreeDiffQuery(hostId, w?.path ?? "", base), enabled: enabled && chatId === null });
  const reviewDiff = useQuery({
    queryKey: ["review.diff", hostId, chatId ?? "", w?.path ?? "", base],
    queryFn: async (): Promise<Record<string, unknown>> => {
      try {
        return await getReviewDiff(hostId, { session_id: chatId ?? "", worktree_path: w?.path ?? "", base_ref: base });
      } catch (error) {
        // A gateway without reviews still shows the branch's diff, with nothing to send.
        if (!isMethodNotFound(error)) throw error;
        return { files: await fetchWorktreeDiff(hostId, { worktree_path: w?.path ?? "", base_ref: base }) };
      }
    },
    enabled: enabled && chatId !== null,
    retry: false,
  });
  const diff = chatId === null ? worktreeDiff : reviewDiff;
  const reviewRecord: Record<string, unknown> | null = typeof reviewDiff.data === "object" && reviewDiff.data !== null ? reviewDiff.data : null;
  const files = useMemo(() => decodeFiles(chatId === null ? worktreeDiff.data : reviewRecord?.files), [chatId, worktreeDiff.data, reviewRecord]);
  const reviewedSeq = chatId !== null && typeof reviewRecord?.reviewed_seq === "number" ? reviewRecord.reviewed_seq : null;
  const totals = useMemo(() => diffTotals(files), [files]);
  const [selectedPath, setSelectedPath] = useState<string | null>(null);
  const [merging, setMerging] = useState(false);
  const [merge, setMerge] = useState<{ outcome: MergeOutcome } | { error: string } | null>(null);
  const comments = useBranchComments(hostId, chatId, w?.path ?? "", base);
  const [selection, setSelection] = useState<Selection | null>(null);
  const [lineText, setLineText] = useState("");
  const [note, setNote] = useState<{ open: boolean; text: string }>({ open: false, text: "" });

  // Reported whenever the diff changes, not when the caller's handler does.
  const report = useLatest(onStats);
  const gone = w === null && props.listArrived;
  useEffect(() => {
    if (gone) report.current(null);
    else if (diff.data !== undefined) report.current(totals);
  }, [gone, diff.data, totals, report]);

  useEffect(() => {
    if (reviewedSeq === null || chatId === null || w === null) return;
    const key = [hostId, chatId, w.path, base, reviewedSeq].join("\u0000");
    if (markedReviewed.has(key)) return;
    markedReviewed.add(key);
    setReviewed(hostId, { session_id: chatId, seq: reviewedSeq }).then(
      () => void client.invalidateQueries({ queryKey: reviewQueueKey(hostId) }),
      // The next change tries again.
      () => markedReviewed.delete(key),
    );
  }, [reviewedSeq, chatId, w, base, hostId, client]);

  if (gone) {
    return (
      <p className="p-3 text-[12.5px] text-cx-text-2">
        no worktree found for branch <code className="font-mono">{props.branch}</code> under {props.workspacePath}
      </p>
    );
  }

  const refresh = () => {
    void client.invalidateQueries({ queryKey: ["worktree.list", hostId] });
    void client.invalidateQueries({ queryKey: ["worktree.diff", hostId] });
    void client.invalidateQueries({ queryKey: ["review.diff", hostId] });
  };
  const runMerge = async () => {
    if (w === null) return;
    setMerging(true);
    setMerge(null);
    try {
      const raw = await worktreeMerge(hostId, { workspace_path: props.workspacePath, branch: w.branch, base_ref: base });
      const outcome = mergeOutcomeSchema.safeParse(raw);
      if (!outcome.success) throw new Error("the gateway's merge answer was unreadable");
      setMerge({ outcome: outcome.data });
      if (outcome.data.type === "merged") {
        refresh();
        props.onMerged();
      }
    } catch (error) {
      setMerge({ error: errorText(error) });
    } finally {
      setMerging(false);
    }
  };

  const addNote = (body: string) => {
    setNote({ open: false, text: "" });
    void comments.add({ path: null, lineStart: 0, lineEnd: 0, side: null, excerpt: "", body }).then((ok) => {
      if (!ok) setNote({ open: true, text: body });
    });
  };
  const addLine = (sel: Selection, body: string) => {
    setSelection(null);
    setLineText("");
    void comments.add({ path: sel.path, lineStart: sel.lineStart, lineEnd: sel.lineEnd, side: sel.side, excerpt: sel.excerpt, body }).then((ok) => {
      if (!ok) {
        setSelection(sel);
        setLineText(body);
      }
    });
  };
  const overall = comments.comments.filter((c) => c.path === null);
  const n = comments.comments.length;
  const chatTitle = props.chat?.title.trim() || "the chat";
  const drafts = (path: string) => comments.comments.filter((c) => c.path === path).length;
  const selected = files.find((f) => f.path === selectedPath) ?? files[0];
  const fetching = diff.isFetching;
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex flex-wrap items-center gap-2 border-b border-cx-border-soft px-3 py-2 text-[12.5px]">
        <span className="font-mono font-semibold">{props.branch}</span>
        {base !== "" && <span className="text-cx-text-3">vs {base}</span>}
        {diff.data !== undefined && (
          <span className="text-cx-text-2">
            {totals.files === 1 ? "1 file · " : `${totals.files} files · `}
            {totals.added === 0 && totals.removed === 0 ? "no lines" : `+${totals.added.toLocaleString()} −${totals.removed.toLocaleString()}`}
          </span>
        )}
        <span className="flex-1" />
        <Button size={24} disabled={fetching} onClick={refresh}>
          {fetching ? "Refreshing…" : "Refresh"}
        </Button>
        {props.chat !== null && w !== null && (
          <>
            <Tooltip content="A comment on the whole change, sent with the review">
              <Button size={24} aria-pressed={note.open} onClick={() => setNote((x) => ({ open: !x.open, text: x.text }))}>
                Note
              </Button>
            </Tooltip>
            <ReviewWith hostId={hostId} sessionId={props.chat.sessionId} checkout={w.path} baseRef={base} />
            {n > 0 && (
              <Tooltip content={`Send ${plural(n, "comment", "comments")} to ${chatTitle} as one message`}>
                <Button
                  size={24}
                  variant="primary"
                  disabled={comments.sending || comments.saving || reviewedSeq === null}
                  onClick={() => reviewedSeq !== null && void comments.send(reviewedSeq)}
                >
                  {comments.sending ? "Sending…" : `Send review · ${n}`}
                </Button>
              </Tooltip>
            )}
          </>
        )}
        {props.removeSlot}
        <Button size={24} variant="primary" disabled={w === null || merging || props.branch === "HEAD"} onClick={() => void runMerge()}>
          {merging ? "Merging…" : "Merge to base"}
        </Button>
      </div>
      {diff.isError && <p className="bg-cx-red-tint px-3 py-1 text-[12.5px] text-cx-red">{errorText(diff.error)}</p>}
      {overall.map((c) => (
        <div key={c.id} className="border-b border-cx-border-soft text-[12.5px]">
          <CommentRow comment={c} onDelete={() => void comments.remove(c)} />
        </div>
      ))}
      {note.open && (
        <div className="border-b border-cx-border-soft">
          <CommentForm label="overall" initial={note.text} onAdd={addNote} onCancel={() => setNote({ open: false, text: "" })} />
        </div>
      )}
      {merge !== null && "error" in merge && <p className="bg-cx-red-tint px-3 py-1 text-[12.5px] text-cx-red">Merge failed: {merge.error}</p>}
      {merge !== null && "outcome" in merge && merge.outcome.type === "merged" && (
        <p className="px-3 py-1 text-[12.5px] text-cx-green">
          Merged into {base} — commit {merge.outcome.commit.slice(0, 12)}.
        </p>
      )}
      {merge !== null && "outcome" in merge && merge.outcome.type === "conflicts" && (
        <div className="border-y border-cx-orange-border bg-cx-orange-tint px-3 py-1.5 text-[12.5px] text-cx-orange" role="status">
          <p>
            Merge conflicts in {plural(merge.outcome.files.length, "file", "files")} — resolve via a terminal in the worktree, then merge again. (No in-app conflict editor in v1.)
          </p>
          <ul className="font-mono">
            {merge.outcome.files.map((f) => (
              <li key={f}>{f}</li>
            ))}
          </ul>
          <p className="font-mono">cd {w?.path} && git status</p>
        </div>
      )}
      <div className="flex min-h-0 flex-1 flex-col sm:flex-row">
        <div className="max-h-[32%] shrink-0 overflow-y-auto border-cx-border-soft sm:max-h-none sm:w-[300px] sm:border-r">
          {diff.data === undefined && !diff.isError && <p className="p-2 text-[12.5px] text-cx-text-3">Loading files…</p>}
          {diff.data !== undefined && files.length === 0 && <p className="p-2 text-[12.5px] text-cx-text-3">No changes vs base.</p>}
          {files.map((f) => {
            const c = diffTotals([f]);
            return (
              <button
                key={f.path}
                type="button"
                aria-current={f === selected ? "true" : undefined}
                onClick={() => setSelectedPath(f.path)}
                className={`flex w-full items-center gap-1.5 px-2 py-0.5 text-left hover:bg-cx-chip ${f === selected ? "bg-cx-chip" : ""}`}
              >
                <StatusLetter status={f.status} />
                <span className="min-w-0 flex-1 truncate font-mono text-[12px]">{f.path}</span>
                {drafts(f.path) > 0 && (
                  <Tooltip content={plural(drafts(f.path), "draft comment", "draft comments")}>
                    <span className="rounded bg-cx-blue-tint px-1 text-[11px] text-cx-blue">{drafts(f.path)}</span>
                  </Tooltip>
                )}
                <span className="opacity-70">
                  <Counts added={c.added} removed={c.removed} />
                </span>
              </button>
            );
          })}
        </div>
        <div className="min-h-0 min-w-0 flex-1 overflow-auto">
          {selected === undefined ? (
            <p className="p-3 text-[12.5px] text-cx-text-3">Select a file to view its diff.</p>
          ) : (
            <>
              <div className="flex items-center gap-1.5 border-b border-cx-border-soft px-2 py-1 text-[12.5px]">
                <StatusLetter status={selected.status} />
                <span className="font-mono">{selected.path}</span>
              </div>
              <LazyDiffView
                key={selected.path}
                diff={selected.unified}
                expanded
                review={
                  props.chat === null
                    ? undefined
                    : {
                        selection,
                        onSelect: (next) => {
                          setSelection(next);
                          setLineText("");
                        },
                        annotations: comments.comments
                          .filter((c) => c.path === selected.path)
                          .map((c) => ({ side: c.side ?? "new", line: c.line_end, node: <CommentRow key={c.id} comment={c} onDelete={() => void comments.remove(c)} /> })),
                        composer:
                          selection === null ? undefined : (
                            <CommentForm
                              key={`${selection.side}:${selection.lineStart}-${selection.lineEnd}`}
                              label={selection.lineEnd > selection.lineStart ? `${selection.path}:${selection.lineStart}-${selection.lineEnd}` : `${selection.path}:${selection.lineStart}`}
                              initial={lineText}
                              onAdd={(body) => addLine(selection, body)}
                              onCancel={() => setSelection(null)}
                            />
                          ),
                      }
                }
              />
            </>
          )}
        </div>
      </div>
    </div>
  );
}
