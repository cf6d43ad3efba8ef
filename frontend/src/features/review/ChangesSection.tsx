// The "Changes" section of a chat's side panel: what its checkouts hold that is not in their base
// yet, one section per checkout with its files, the review mark, "Review with…", the reviews of
// the chat, and the diff dialog. Diffs are fetched again only when work happened since the last
// fetch, so reopening a chat without new work shows the cached diffs.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertTriangle, Check, ChevronDown, ChevronRight } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { z } from "../../shared/schema";
import { useLatest } from "../../shared/latest";
import { errorText } from "../../platform/bridge/errors";
import { conversationKey } from "../../platform/gateway/keys";
import { checkoutDiffsQuery, collabAgentsQuery } from "../../platform/gateway/queries";
import { countDiffLines } from "../../model/transcript";
import { ActionMenu, type MenuItem } from "../../ui/controls/ActionMenu";
import { Button } from "../../ui/controls/Button";
import { toast, toastError } from "../../platform/toast";
import { Tooltip } from "../../ui/controls/Tooltip";
import {
  checkoutName,
  decodeEntries,
  landedBadge,
  opensByDefault,
  primaryEntry,
  sharedBase,
  summaryText,
  type ChangesEntry,
} from "./changes";
import { DiffDialog, type DialogFile } from "./DiffDialog";
import { Counts, StatusLetter } from "./parts";
import { dispatchReview, forwardReview, listReviews, reviewQueueKey, reviewQueueQuery, setReviewed, type ReviewQueueEntry } from "./requests";

const REFRESH_AFTER_WORK_MS = 1500;
const FOCUS_STALE_MS = 15_000;
const REVIEWS_EVERY_MS = 5000;

/** The work mark of each chat at its last diff fetch, for the page's life. */
const fetchedMarks = new Map<string, number>();

export type ReviewTarget = { workspacePath: string; branch: string; nonce: number };

export type ChangesSectionProps = {
  hostId: string;
  sessionId: string;
  sessionState: string;
  editCount: number;
  cwdCount: number;
  workMark: number | null;
  workspacePath: string | null;
  branch: string | null;
  reviewTarget?: ReviewTarget | null;
  onOpenWorktrees?: (repoPath: string, branch: string) => void;
};

function useRefreshRules(props: ChangesSectionProps, refetch: () => void, fetching: boolean, dataUpdatedAt: number, hasData: boolean) {
  const chat = conversationKey({ hostId: props.hostId, sessionId: props.sessionId });
  const { workMark } = props;
  const latest = useLatest({ workMark, fetching, refetch, hasData, dataUpdatedAt });

  // New data records the work mark it was fetched at.
  useEffect(() => {
    if (dataUpdatedAt > 0 && latest.current.workMark !== null) fetchedMarks.set(chat, latest.current.workMark);
  }, [chat, dataUpdatedAt, latest]);

  const maybeRefresh = useCallback(() => {
    const { workMark: mark, fetching: busy, refetch: again, hasData: present } = latest.current;
    if (mark === null || busy) return;
    const stored = fetchedMarks.get(chat);
    if (stored === undefined) {
      if (present) fetchedMarks.set(chat, mark);
      return;
    }
    if (stored >= mark) return;
    again();
  }, [chat, latest]);

  const markKnown = workMark !== null;
  useEffect(() => {
    if (markKnown) maybeRefresh();
  }, [markKnown, maybeRefresh]);

  useEffect(() => {
    const timer = setTimeout(maybeRefresh, REFRESH_AFTER_WORK_MS);
    return () => clearTimeout(timer);
  }, [props.editCount, props.cwdCount, maybeRefresh]);

  // The end of a turn, and coming back to the window after a while.
  const wasRunning = useRef(props.sessionState === "running");
  useEffect(() => {
    if (wasRunning.current && props.sessionState !== "running") refetch();
    wasRunning.current = props.sessionState === "running";
  }, [props.sessionState, refetch]);

  useEffect(() => {
    const onFocus = () => {
      const { fetching: busy, dataUpdatedAt: at, refetch: again } = latest.current;
      if (document.visibilityState === "hidden" || busy) return;
      if (Date.now() - at > FOCUS_STALE_MS) again();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onFocus);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onFocus);
    };
  }, [latest]);
}

function dialogFiles(entry: ChangesEntry): DialogFile[] {
  return (entry.files ?? [])
    .filter((f) => f.unified !== "")
    .map((f) => ({ path: f.path, diff: f.unified, status: f.status, ...countDiffLines(f.unified), syntheticHunks: false }));
}

/** The first file of the checkout a review target names: by branch, else by folder. */
function targetFile(entries: readonly ChangesEntry[], target: ReviewTarget): { checkout: string; path: string } | null {
  const withFiles = entries.filter((e) => (e.files?.length ?? 0) > 0);
  const found = withFiles.find((e) => e.checkout.branch === target.branch) ?? withFiles.find((e) => e.checkout.checkout === target.workspacePath);
  const first = found === undefined ? undefined : dialogFiles(found)[0];
  return found === undefined || first === undefined ? null : { checkout: found.checkout.checkout, path: first.path };
}

export function ChangesSection(props: ChangesSectionProps) {
  const { hostId, sessionId } = props;
  const query = useQuery(checkoutDiffsQuery(hostId, sessionId));
  const entries = useMemo(() => decodeEntries(query.data), [query.data]);
  const refetch = useCallback(() => void query.refetch(), [query]);
  useRefreshRules(props, refetch, query.isFetching, query.dataUpdatedAt, query.data !== undefined);

  const [openFile, setOpenFile] = useState<{ checkout: string; path: string } | null>(null);
  const [toggled, setToggled] = useState<Record<string, boolean>>({});
  const primary = primaryEntry(entries, props.workspacePath, props.branch);

  // A review target opens the first file of its checkout, fetching once when it is not there yet.
  const handledTarget = useRef<number | null>(null);
  const target = props.reviewTarget ?? null;
  useEffect(() => {
    if (target === null || query.data === undefined || handledTarget.current === target.nonce) return;
    handledTarget.current = target.nonce;
    const hit = targetFile(entries, target);
    if (hit !== null) {
      setOpenFile(hit);
      return;
    }
    void query.refetch().then((result) => {
      const again = targetFile(decodeEntries(result.data), target);
      if (again !== null && handledTarget.current === target.nonce) setOpenFile(again);
    });
  }, [target, entries, query]);

  const openEntry = openFile === null ? undefined : entries.find((e) => e.checkout.checkout === openFile.checkout);
  const files = useMemo(() => (openEntry === undefined ? [] : dialogFiles(openEntry)), [openEntry]);
  const closeDialog = useCallback(() => setOpenFile(null), []);

  if (query.isPending) {
    return (
      <Panel title="Changes">
        <p className="text-[12.5px] text-cx-text-3">Loading changes…</p>
      </Panel>
    );
  }
  if (query.data === undefined) {
    return (
      <Panel title="Changes">
        <p className="text-[12.5px] text-cx-red">{errorText(query.error)}</p>
      </Panel>
    );
  }

  const base = sharedBase(entries);
  const summary = summaryText(entries);
  const others = entries.filter((e) => e !== primary);
  const busyOthers = others.filter((e) => (e.files?.length ?? 0) > 0 || e.error !== null);
  const cleanOthers = others.filter((e) => !busyOthers.includes(e));
  const isOpen = (e: ChangesEntry) => toggled[e.checkout.checkout] ?? opensByDefault(e, primary);
  const toggle = (e: ChangesEntry) => setToggled((t) => ({ ...t, [e.checkout.checkout]: !isOpen(e) }));

  const header = (
    <>
      <Tooltip content={summary.text}>
        <span role="img" aria-label={summary.text} className={summary.clean ? "text-cx-green" : "text-cx-yellow"}>
          {summary.clean ? <Check className="size-3.5" /> : <AlertTriangle className="size-3.5" />}
        </span>
      </Tooltip>
      <ReviewMark hostId={hostId} sessionId={sessionId} />
      {base !== null && (
        <Tooltip content={`vs ${base}`}>
          <span className="min-w-0 truncate font-normal normal-case">vs {base}</span>
        </Tooltip>
      )}
      <span className="flex-1" />
      <Button size={24} disabled={query.isFetching} onClick={refetch}>
        {/* Sized for its longer label: a header that wrapped anew as it refreshes would move the files under the pointer. */}
        <span className="inline-grid justify-items-center after:invisible after:[grid-area:1/1] after:content-['Refreshing…']">
          <span className="[grid-area:1/1]">{query.isFetching ? "Refreshing…" : "Refresh"}</span>
        </span>
      </Button>
    </>
  );

  return (
    <Panel title="Changes" header={header}>
      {query.isRefetchError && <p className="mb-1 text-[12px] text-cx-red">Couldn't refresh: {errorText(query.error)}</p>}
      {[...(primary === null ? [] : [primary]), ...busyOthers].map((entry) => (
        <CheckoutSection
          key={entry.checkout.checkout}
          hostId={hostId}
          sessionId={sessionId}
          entry={entry}
          showBase={base === null}
          open={isOpen(entry)}
          onToggle={() => toggle(entry)}
          onOpenFile={(path) => setOpenFile({ checkout: entry.checkout.checkout, path })}
          onOpenWorktrees={props.onOpenWorktrees}
        />
      ))}
      {cleanOthers.map((entry) => {
        const badge = landedBadge(entry.checkout);
        return (
          <div key={entry.checkout.checkout} className="flex items-center gap-1.5 py-0.5 text-[12.5px] text-cx-text-2">
            <span className="truncate">{checkoutName(entry.checkout)}</span>
            {badge !== null && <LandedBadge badge={badge} />}
            {base === null && entry.checkout.base_ref && <span className="text-cx-text-3">vs {entry.checkout.base_ref}</span>}
          </div>
        );
      })}
      <ReviewsList hostId={hostId} sessionId={sessionId} />
      <DiffDialog files={files} openPath={openFile?.path ?? null} onOpen={(path) => openFile && setOpenFile({ ...openFile, path })} onClose={closeDialog} />
    </Panel>
  );
}

function Panel({ title, header, children }: { title: string; header?: React.ReactNode; children: React.ReactNode }) {
  return (
    <section aria-label={title} className="border-b border-cx-border-soft px-3 py-3">
      <h2 className="mb-2 flex min-w-0 flex-wrap items-center gap-x-1.5 gap-y-1 text-[12px] font-semibold tracking-wide text-cx-text-3 uppercase">
        <span className="shrink-0">{title}</span>
        {header}
      </h2>
      {children}
    </section>
  );
}

function LandedBadge({ badge }: { badge: NonNullable<ReturnType<typeof landedBadge>> }) {
  return (
    <Tooltip content={badge.tooltip}>
      <span className={`rounded px-1 text-[11px] ${badge.tone === "green" ? "bg-cx-chip text-cx-green" : "bg-cx-chip text-cx-text-2"}`}>{badge.text}</span>
    </Tooltip>
  );
}

function CheckoutSection(props: {
  hostId: string;
  sessionId: string;
  entry: ChangesEntry;
  showBase: boolean;
  open: boolean;
  onToggle: () => void;
  onOpenFile: (path: string) => void;
  onOpenWorktrees?: (repoPath: string, branch: string) => void;
}) {
  const { entry } = props;
  const { checkout } = entry;
  const files = entry.files ?? [];
  const badge = landedBadge(checkout);
  return (
    <div className="mb-1" data-checkout={checkout.checkout}>
      <button type="button" aria-expanded={props.open} onClick={props.onToggle} className="flex w-full items-center gap-1.5 py-0.5 text-left text-[12.5px]">
        {props.open ? <ChevronDown className="size-3.5" /> : <ChevronRight className="size-3.5" />}
        <span className="min-w-0 truncate font-medium">{checkoutName(checkout)}</span>
        {badge !== null && <LandedBadge badge={badge} />}
        {props.showBase && checkout.base_ref && <span className="text-cx-text-3">vs {checkout.base_ref}</span>}
        {files.length > 0 && <span className="ml-auto shrink-0 whitespace-nowrap text-cx-text-3">{files.length === 1 ? "1 file" : `${files.length} files`}</span>}
      </button>
      {props.open && (
        <div className="pl-5">
          {entry.error !== null && <p className="text-[12px] text-cx-red">{entry.error}</p>}
          {files.map((file) => {
            const { added, removed } = countDiffLines(file.unified);
            return (
              <button
                key={file.path}
                type="button"
                onClick={() => props.onOpenFile(file.path)}
                className="flex w-full items-center gap-1.5 rounded px-1 py-0.5 text-left hover:bg-cx-chip"
              >
                <StatusLetter status={file.status} />
                <span className="min-w-0 flex-1 truncate font-mono text-[12px]">{file.path}</span>
                <Counts added={added} removed={removed} />
              </button>
            );
          })}
          <div className="mt-1 flex gap-1.5">
            {checkout.is_worktree === true && checkout.branch != null && props.onOpenWorktrees !== undefined && (
              <Tooltip content="Merge to base or remove this worktree">
                <Button size={24} onClick={() => props.onOpenWorktrees?.(checkout.repo_root ?? checkout.checkout, checkout.branch ?? "")}>
                  Worktrees…
                </Button>
              </Tooltip>
            )}
            {files.length > 0 && <ReviewWith hostId={props.hostId} sessionId={props.sessionId} checkout={checkout.checkout} baseRef={checkout.base_ref ?? ""} />}
          </div>
        </div>
      )}
    </div>
  );
}

function ReviewMark({ hostId, sessionId }: { hostId: string; sessionId: string }) {
  const client = useQueryClient();
  const queue = useQuery(reviewQueueQuery(hostId));
  const entry = queue.data?.find((e) => e.session_id === sessionId);
  if (entry === undefined) return null;
  if (entry.change_seq <= (entry.reviewed_seq ?? 0)) {
    return (
      <span className="flex items-center gap-0.5 font-normal normal-case text-cx-green">
        <Check className="size-3" /> Reviewed
      </span>
    );
  }
  const mark = async () => {
    const key = reviewQueueKey(hostId);
    await client.cancelQueries({ queryKey: key });
    const before = client.getQueryData<ReviewQueueEntry[]>(key);
    client.setQueryData<ReviewQueueEntry[]>(key, (list) => list?.map((e) => (e.session_id === sessionId ? { ...e, reviewed_seq: entry.change_seq } : e)));
    try {
      await setReviewed(hostId, { session_id: sessionId, seq: entry.change_seq });
      void client.invalidateQueries({ queryKey: key });
    } catch (error) {
      client.setQueryData(key, before);
      toastError(`Couldn’t mark reviewed: ${errorText(error)}`);
    }
  };
  return (
    <Tooltip content="Changes since you last reviewed; click once you have">
      <Button size={24} className="normal-case" onClick={() => void mark()}>
        Mark reviewed
      </Button>
    </Tooltip>
  );
}

const agentSchema = z.object({ local: z.boolean(), installed: z.boolean(), agent_id: z.string(), display_name: z.string() });

export function ReviewWith({ hostId, sessionId, checkout, baseRef }: { hostId: string; sessionId: string; checkout: string; baseRef: string }) {
  const client = useQueryClient();
  const [open, setOpen] = useState(false);
  const [starting, setStarting] = useState(false);
  const agents = useQuery({ ...collabAgentsQuery(hostId), enabled: open });
  const list = useMemo(() => {
    const raw: unknown[] = Array.isArray(agents.data) ? agents.data : [];
    return raw
      .map((a) => agentSchema.safeParse(a))
      .flatMap((r) => (r.success && r.data.local && r.data.installed ? [r.data] : []))
      .sort((a, b) => a.display_name.localeCompare(b.display_name));
  }, [agents.data]);
  const start = async (agent: { agent_id: string; display_name: string }) => {
    setStarting(true);
    try {
      await dispatchReview(hostId, { session_id: sessionId, agent_id: agent.agent_id, checkout, base_ref: baseRef });
      toast(`${agent.display_name} is reviewing`);
      void client.invalidateQueries({ queryKey: ["review.list", hostId, sessionId] });
    } catch (error) {
      toastError(`Couldn’t start the review: ${errorText(error)}`);
    } finally {
      setStarting(false);
    }
  };
  let items: MenuItem[];
  if (list.length > 0) items = list.map((a) => ({ label: a.display_name, onSelect: () => void start(a) }));
  else if (agents.isPending) items = [{ label: "Looking for agents…", disabled: true }];
  else if (agents.isError) items = [{ label: errorText(agents.error), disabled: true }];
  else items = [{ label: "No agents installed", disabled: true }];
  return (
    <ActionMenu
      open={open}
      onOpenChange={setOpen}
      align="end"
      items={items}
      tooltip="Ask another installed agent to review this branch, read-only"
      trigger={
        <Button size={24} disabled={starting}>
          {starting ? "Starting…" : "Review with…"}
        </Button>
      }
    />
  );
}

const reviewSchema = z.object({
  session_id: z.string(),
  title: z.string().catch(""),
  state: z.string().catch("idle"),
  archived: z.boolean().catch(false),
  has_findings: z.boolean().catch(false),
});
const reviewsSchema = z.object({ reviews: z.array(z.unknown()).catch([]), origin: z.unknown().optional() });

const STATE_WORDS: Record<string, string> = { idle: "done", running: "reviewing", requires_action: "waiting" };

function ReviewsList({ hostId, sessionId }: { hostId: string; sessionId: string }) {
  const reviews = useQuery({
    queryKey: ["review.list", hostId, sessionId],
    queryFn: () => listReviews(hostId, sessionId),
    refetchInterval: REVIEWS_EVERY_MS,
    retry: false,
  });
  const [forwarding, setForwarding] = useState<string | null>(null);
  const decoded = useMemo(() => {
    const result = reviewsSchema.safeParse(reviews.data);
    if (!result.success) return { rows: [], origin: null };
    const rows = result.data.reviews.flatMap((r) => {
      const row = reviewSchema.safeParse(r);
      return row.success ? [row.data] : [];
    });
    const origin = reviewSchema.safeParse(result.data.origin);
    return { rows, origin: origin.success ? origin.data : null };
  }, [reviews.data]);
  if (reviews.isError || (decoded.rows.length === 0 && decoded.origin === null)) return null;
  const forward = async (id: string) => {
    setForwarding(id);
    try {
      await forwardReview(hostId, id);
      toast("Findings forwarded");
    } catch (error) {
      toastError(`Couldn’t forward: ${errorText(error)}`);
    } finally {
      setForwarding(null);
    }
  };
  return (
    <div className="mt-2 border-t border-cx-border-soft pt-2 text-[12.5px]" aria-label="Reviews">
      {decoded.origin !== null && <p className="text-cx-text-2">Reviewing {decoded.origin.title.replace(/^Review: /, "")}</p>}
      {decoded.rows.map((row) => (
        <div key={row.session_id} className="flex items-center gap-1.5 py-0.5">
          <span className="min-w-0 flex-1 truncate">{row.title}</span>
          <span className="text-cx-text-3">{row.archived ? "archived" : (STATE_WORDS[row.state] ?? row.state)}</span>
          <Tooltip content={row.has_findings ? "Send the review's last message to the reviewed chat as a prompt" : "No findings yet"}>
            <Button size={24} disabled={!row.has_findings || forwarding !== null} onClick={() => void forward(row.session_id)}>
              {forwarding === row.session_id ? "Forwarding…" : "Forward findings"}
            </Button>
          </Tooltip>
        </div>
      ))}
    </div>
  );
}
