// The worktrees a project's hidden chats left behind, beside the project's header: how many there
// are, which of them may go (no visible or running chat uses them), and deleting them. Branches
// and committed work are kept; a chat re-creates its worktree from the branch when it is prompted.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { GitBranch } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { worktreeHiddenQuery, worktreeUnattachedQuery } from "../../platform/gateway/queries";
import { worktreeRemove } from "../../platform/gateway/request";
import { Button } from "../../ui/controls/Button";
import { ConfirmDialog } from "../../ui/controls/ConfirmDialog";
import { Popover } from "../../ui/controls/Popover";
import { isObject } from "../../shared/fields";

export type WorktreeStatus = "clean" | "dirty" | "missing";
export type Worktree = { path: string; branch: string | null; status: WorktreeStatus };

// A status this page does not know is treated as uncommitted work: nothing is deleted unasked.
const statusOf = (value: unknown): WorktreeStatus => (value === "clean" || value === "missing" ? value : "dirty");

/** The machine's worktree records, decoded: entries without a path are dropped. */
export function decodeWorktrees(value: unknown): Worktree[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((w) =>
    isObject(w) && typeof w.path === "string"
      ? [{ path: w.path, branch: typeof w.branch === "string" ? w.branch : null, status: statusOf(w.status) }]
      : [],
  );
}

const isDirty = (w: Worktree) => w.status === "dirty";

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;
const branchName = (w: Worktree) => (w.branch === "HEAD" || w.branch == null ? "Detached HEAD" : w.branch);
const isDetached = (w: Worktree) => w.branch === "HEAD" || w.branch == null;

export type WorktreeCleanupProps = {
  hostId: string;
  path: string;
  name: string;
  up: boolean;
  offline: boolean;
  /** Changes when the machine's chats change in what decides which worktrees are in use. */
  chatsKey: string;
  onReviewWorktree?: (target: { hostId: string; repoPath: string; branch: string | null; worktreePath: string }) => void;
};

type Plan = { worktrees: Worktree[]; skipped: number; forced: boolean };

export function WorktreeCleanup({ hostId, path, name, up, offline, chatsKey, onReviewWorktree }: WorktreeCleanupProps) {
  const client = useQueryClient();
  const unattached = useQuery({ ...worktreeUnattachedQuery(hostId, path), enabled: up });
  const hidden = useQuery({ ...worktreeHiddenQuery(hostId, path), enabled: up });
  const [open, setOpen] = useState(false);
  const [selected, setSelected] = useState<ReadonlySet<string>>(() => new Set());
  const [plan, setPlan] = useState<Plan | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [result, setResult] = useState<string[] | null>(null);

  // The machine's chats changed: which worktrees are in use may have changed too.
  const firstKey = useRef(true);
  useEffect(() => {
    if (firstKey.current) {
      firstKey.current = false;
      return;
    }
    if (!up) return;
    void client.invalidateQueries({ queryKey: worktreeUnattachedQuery(hostId, path).queryKey });
    void client.invalidateQueries({ queryKey: worktreeHiddenQuery(hostId, path).queryKey });
  }, [client, hostId, path, up, chatsKey]);

  const worktrees = decodeWorktrees(hidden.data);
  const eligiblePaths = unattached.data === undefined ? null : new Set(decodeWorktrees(unattached.data).map((w) => w.path));
  const count = hidden.data === undefined ? null : worktrees.length;
  const fetching = unattached.isFetching || hidden.isFetching;

  const reasonNotDeletable = (w: Worktree): string | null => {
    if (!up) return "Machine offline";
    if (eligiblePaths === null || unattached.isError) return "Cleanup eligibility unavailable";
    if (!eligiblePaths.has(w.path)) return "In use by a visible or running chat";
    return null;
  };
  const eligible = worktrees.filter((w) => reasonNotDeletable(w) === null);
  const anyDirty = worktrees.some(isDirty);

  const changeOpen = (next: boolean) => {
    if (deleting || plan !== null) return;
    setOpen(next);
    if (next) {
      if (up) {
        void unattached.refetch();
        void hidden.refetch();
      }
    } else {
      setSelected(new Set());
      setResult(null);
    }
  };

  const askBulk = (list: Worktree[]) => {
    const clean = list.filter((w) => !isDirty(w));
    setPlan({ worktrees: clean, skipped: list.length - clean.length, forced: false });
  };

  const runDelete = async (p: Plan) => {
    if (deleting || !up) return;
    setDeleting(true);
    try {
      const outcomes = await Promise.all(
        p.worktrees.map(async (w) => {
          try {
            await worktreeRemove(hostId, { workspace_path: path, path: w.path, force: p.forced });
            return { w, error: null as string | null };
          } catch (error) {
            return { w, error: errorText(error) };
          }
        }),
      );
      const removed = new Set(outcomes.filter((o) => o.error === null).map((o) => o.w.path));
      for (const key of [worktreeUnattachedQuery(hostId, path).queryKey, worktreeHiddenQuery(hostId, path).queryKey]) {
        client.setQueryData<unknown>(key, (old: unknown) => (Array.isArray(old) ? decodeWorktrees(old).filter((w) => !removed.has(w.path)) : old));
        void client.invalidateQueries({ queryKey: key });
      }
      void client.invalidateQueries({ queryKey: ["worktree.list", hostId, path] });
      setSelected(new Set());
      const lines: string[] = [];
      if (removed.size > 0) lines.push(`Deleted ${plural(removed.size, "worktree")}. Branches kept.`);
      if (p.skipped > 0) lines.push(`Skipped ${p.skipped} with uncommitted changes.`);
      for (const o of outcomes) if (o.error !== null) lines.push(`${branchName(o.w)}: ${o.error}`);
      setResult(lines);
    } finally {
      setDeleting(false);
    }
  };

  const label =
    count === null ? "Worktree count unavailable" : `${plural(count, "worktree")} associated with hidden conversations`;
  const revealOnly = count === null || count === 0;
  const selectedEligible = eligible.filter((w) => selected.has(w.path));
  const hasClean = (list: Worktree[]) => list.some((w) => !isDirty(w));

  const toggleId = `worktrees:${hostId}\u0000${path}`;
  const trigger = (
    <button
      type="button"
      aria-label={label}
      title={offline ? `${label} · Machine offline; last known count` : label}
      data-cx-popover-toggle={toggleId}
      onClick={() => changeOpen(!open)}
      className={`inline-flex h-5 shrink-0 items-center gap-0.5 rounded px-1 text-[11px] text-cx-text-3 hover:bg-cx-chip ${revealOnly && !open ? "cx-row-reveal" : ""}`}
    >
      <GitBranch aria-hidden="true" className="size-3" />
      {count !== null && count > 0 && <span>{count}</span>}
    </button>
  );

  const confirmTitle = plan === null ? "" : plan.forced ? "Discard changes and delete worktree?" : `Delete ${plural(plan.worktrees.length, "worktree")}?`;
  return (
    <>
      <Popover open={open} onOpenChange={changeOpen} anchor={trigger} toggleId={toggleId} label={`${name} · Worktrees`} className="w-[360px] p-3 text-[12.5px]">
        <div className="flex flex-col gap-2">
          <div>
            <div className="text-[13px] font-semibold">{name} · Worktrees</div>
            <div className="text-cx-text-3">Worktrees associated with hidden conversations</div>
          </div>
          {offline && <div className="text-cx-orange">Machine offline. Showing the last known list.</div>}
          {unattached.error != null && <div className="text-cx-red">{errorText(unattached.error)}</div>}
          {hidden.error != null && <div className="text-cx-red">{errorText(hidden.error)}</div>}
          {worktrees.length === 0 ? (
            <div className="text-cx-text-3">{fetching ? "Checking worktrees…" : "No worktrees associated with hidden conversations."}</div>
          ) : (
            <ul className="flex max-h-[240px] flex-col gap-1 overflow-y-auto">
              {worktrees.map((w) => {
                const reason = reasonNotDeletable(w);
                return (
                  <li key={w.path} className="flex items-center gap-2">
                    <input
                      type="checkbox"
                      aria-label={`Select ${branchName(w)} at ${w.path}`}
                      title={reason ?? undefined}
                      disabled={reason !== null || deleting}
                      checked={selected.has(w.path)}
                      onChange={(event) =>
                        setSelected((old) => {
                          const next = new Set(old);
                          if (event.target.checked) next.add(w.path);
                          else next.delete(w.path);
                          return next;
                        })
                      }
                    />
                    <div className="flex min-w-0 flex-1 flex-col">
                      <span className="truncate font-medium">{branchName(w)}</span>
                      <span className="truncate text-[11.5px] text-cx-text-3">{w.path}</span>
                      <span className={`text-[11.5px] ${isDirty(w) ? "text-cx-orange" : "text-cx-text-3"}`}>
                        {isDirty(w) ? "Uncommitted changes" : w.status === "missing" ? "Directory missing" : "Clean"}
                      </span>
                    </div>
                    {onReviewWorktree !== undefined && (
                      <Button
                        size={24}
                        disabled={!up || deleting || w.status === "missing"}
                        onClick={() => {
                          setOpen(false);
                          onReviewWorktree({ hostId, repoPath: path, branch: w.branch, worktreePath: w.path });
                        }}
                      >
                        Review
                      </Button>
                    )}
                    <Button
                      size={24}
                      title={reason ?? undefined}
                      disabled={reason !== null || deleting}
                      onClick={() => setPlan({ worktrees: [w], skipped: 0, forced: isDirty(w) })}
                    >
                      Delete
                    </Button>
                  </li>
                );
              })}
            </ul>
          )}
          {result !== null && (
            <div className="flex flex-col text-cx-text-2" role="status">
              {result.map((line, i) => (
                <span key={i}>{line}</span>
              ))}
            </div>
          )}
          <div className="flex flex-wrap items-center gap-1.5 border-t border-cx-border-soft pt-2">
            <Button
              size={24}
              disabled={!up || deleting || fetching}
              onClick={() => {
                void unattached.refetch();
                void hidden.refetch();
              }}
            >
              Refresh
            </Button>
            <Button size={24} disabled={!up || deleting || !hasClean(selectedEligible)} onClick={() => askBulk(selectedEligible)}>
              Delete selected…
            </Button>
            <Button size={24} disabled={!up || deleting || !hasClean(eligible)} onClick={() => askBulk(eligible)}>
              Delete unattached…
            </Button>
          </div>
          {anyDirty && <div className="text-[11.5px] text-cx-text-3">Bulk deletion skips worktrees with uncommitted changes.</div>}
        </div>
      </Popover>
      <ConfirmDialog
        open={plan !== null}
        onOpenChange={(next) => {
          if (!next && !deleting) setPlan(null);
        }}
        title={confirmTitle}
        danger
        confirmLabel={deleting ? "Deleting…" : plan?.forced ? "Discard changes and delete" : "Delete worktrees"}
        error={!up ? "Machine offline. Reconnect before deleting." : null}
        body={
          plan === null ? null : (
            <div className="flex flex-col gap-2">
              <ul className="font-mono text-[11.5px] break-all">
                {plan.worktrees.map((w) => (
                  <li key={w.path}>{w.path}</li>
                ))}
              </ul>
              <p>
                {plan.forced ? "Uncommitted changes will be permanently discarded. " : "The worktree directories will be removed. "}
                Branches and committed work are kept; its chat re-creates the worktree from the branch on its next prompt.
                {plan.worktrees.some(isDetached) && " Detached commits will be saved on a kestrane/saved-worktree-… branch."}
                {plan.skipped > 0 && ` ${plural(plan.skipped, "worktree")} with uncommitted changes will be skipped.`}
              </p>
            </div>
          )
        }
        onConfirm={async () => {
          const p = plan;
          if (p === null || !up) throw new Error("Machine offline. Reconnect before deleting.");
          await runDelete(p);
          setPlan(null);
        }}
      />
    </>
  );
}
