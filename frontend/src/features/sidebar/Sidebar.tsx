// The sidebar: the product name, chat search, "New chat", the chats waiting for the user, every
// project of every machine with its chats, the machines, the account and the entries to Usage,
// Archived and Options. It only shows the chat rows and hands every change to the callbacks.

import { useQueryClient } from "@tanstack/react-query";
import { Archive, ChartColumn, PanelLeftClose, Search, Settings, SquarePen } from "lucide-react";
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { useLatest } from "../../shared/latest";
import { errorText } from "../../platform/bridge/errors";
import { inShell } from "../../platform/bridge/ipc";
import { isMac, isPhoneOrTablet } from "../../platform/bridge/platform";
import { chatTitle } from "../../model/chatlist/groups";
import { renameChat, renameProject, togglePin } from "../../model/chatlist/edits";
import { connectionStore } from "../../platform/connection/store";
import { conversationKey, projectKey } from "../../platform/gateway/keys";
import { isOverlayOpen } from "../../model/nav/overlay";
import type { ChatRow } from "../../model/chatlist/rows";
import { createQuickSwitch } from "../../model/shortcuts/quickSwitch";
import { shortcutHint } from "../../model/shortcuts/table";
import { useStore } from "../../shared/store";
import { sidebarStore } from "../../platform/storage/stores";
import { IconButton } from "../../ui/controls/Button";
import { ConfirmDialog } from "../../ui/controls/ConfirmDialog";
import { MarkIndicator } from "../../ui/controls/indicators";
import { chatMark } from "../../model/attention/marks";
import { toast, toastError } from "../../platform/toast";
import { dismissShownToast } from "../../model/chatlist/useConversationActions";
import { Tooltip } from "../../ui/controls/Tooltip";
import { ActiveHighlight } from "./ActiveHighlight";
import { ChatRowItem, type RowActions } from "./ChatRowItem";
import { DeleteChatDialog } from "./DeleteChatDialog";
import { forkChat } from "../../model/chatlist/fork";
import { AccountButton, MachineRows } from "./MachineRows";
import { buildSidebarModel, projectChats, visibleRootCount, type SidebarProjectModel } from "./model";
import { childrenKey, ProjectSection, type ProjectActions } from "./ProjectSection";
import { useReviewQueues } from "../../model/chatlist/queues";
import { createRailKeys } from "./railKeys";

// The bird of the page icon (scripts/make-favicon.mjs), on the same 32-unit square.
const BIRD =
  "M16 4.8 17.4 6.6 18.2 9 21.5 9.3 25.5 10.2 29 12.2 31.2 15 26.5 14.3 22.5 15.1 18.7 16.9 " +
  "18.3 22 19.8 27.2 16 28 12.2 27.2 13.7 22 13.3 16.9 9.5 15.1 5.5 14.3 0.8 15 3 12.2 6.5 10.2 " +
  "10.5 9.3 13.8 9 14.6 6.6Z";

export type ChatRef = { hostId: string; sessionId: string };

export type SidebarProps = {
  rows: readonly ChatRow[];
  archivedRows: readonly ChatRow[];
  keptProjects: ReadonlyArray<{ hostId: string; path: string }>;
  hosts: ReadonlyArray<{ id: string; label: string; kind?: string }>;
  incompatibleHosts: ReadonlyArray<{ id: string; label: string; detail: string }>;
  projectLabels: ReadonlyMap<string, string>;
  active: ChatRef | null;
  newChatActive: boolean;
  optionsActive: boolean;
  utilityActive: "archived" | "worktrees" | null;
  accountActive: boolean;
  canArchiveOpenConversation: boolean;
  onOpenSession: (hostId: string, sessionId: string) => void;
  onOpenSearch: () => void;
  onDeleteSession: (hostId: string, sessionId: string) => Promise<unknown>;
  onArchiveSession: (hostId: string, sessionId: string) => void;
  onArchiveProject: (hostId: string, path: string) => void;
  onNewChat: () => void;
  onNewChatInProject: (target: { hostId: string; workspacePath: string; session: ChatRow | undefined }) => void;
  onReviewWorktree?: (target: { hostId: string; repoPath: string; branch: string | null; worktreePath: string }) => void;
  onOpenProjectWorktrees?: (hostId: string, path: string) => void;
  onOpenUtility: (which: "archived" | "worktrees") => void;
  onOpenUsage: () => void;
  onOpenHostSettings: (hostId: string) => void;
  onOpenTerminal?: (hostId: string, cwd?: string) => void;
  onOpenOptions: () => void;
  onOpenAccount: () => void;
};

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

function toggled(set: ReadonlySet<string>, key: string): Set<string> {
  const next = new Set(set);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}

// Memoised: the root draws again for every list, store and query change, and most leave the
// sidebar's props as they were.
export const Sidebar = memo(function Sidebar(props: SidebarProps) {
  const client = useQueryClient();
  const conn = useStore(connectionStore, (s) => s.conn);
  const { rows, archivedRows, active } = props;
  const model = useMemo(
    () =>
      buildSidebarModel({
        rows,
        archivedRows,
        keptProjects: props.keptProjects,
        hosts: props.hosts,
        conn,
        incompatibleHosts: props.incompatibleHosts,
        projectLabels: props.projectLabels,
      }),
    [rows, archivedRows, props.keptProjects, props.hosts, conn, props.incompatibleHosts, props.projectLabels],
  );
  const { waiting } = useReviewQueues(rows);

  const [queueFilter, setQueueFilter] = useState<"waiting" | null>(null);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const [hiddenChildren, setHiddenChildren] = useState<ReadonlySet<string>>(() => new Set());
  const [deleting, setDeleting] = useState<ChatRow | null>(null);
  const [archivingProject, setArchivingProject] = useState<SidebarProjectModel | null>(null);
  const [digits, setDigits] = useState<ReadonlyMap<string, number>>(() => new Map());
  const [keyboardMode, setKeyboardMode] = useState(false);

  const multiHost = new Set(model.projects.map((p) => p.hostId)).size > 1;
  const waitingSpansHosts = new Set(waiting.map((r) => r.hostId)).size > 1;

  // The chats in display order, for the quick switch.
  const displayOrder = useMemo(() => {
    if (queueFilter === "waiting") return waiting;
    const out: ChatRow[] = [];
    for (const project of model.projects) {
      const key = projectKey(project.hostId, project.path);
      if (collapsed.has(key)) continue;
      const count = expanded.has(key) ? project.rows.length : visibleRootCount(project, active);
      for (const row of project.rows.slice(0, count)) {
        out.push(row);
        if (!hiddenChildren.has(childrenKey(row.hostId, row.sessionId))) out.push(...(project.children.get(row.sessionId) ?? []));
      }
    }
    return out;
  }, [queueFilter, waiting, model.projects, collapsed, expanded, hiddenChildren, active]);

  // Everything the window's listeners read at key time.
  const latest = useLatest({ displayOrder, rows, props });

  useEffect(() => {
    const quick = createQuickSwitch<ChatRow>({
      rows: () => latest.current.displayOrder,
      show: (shown) => setDigits(new Map((shown ?? []).map((row, i) => [conversationKey(row), i === 9 ? 0 : i + 1]))),
      open: (row) => {
        const { rows: listed, props: p } = latest.current;
        if (row.pending === true || !listed.some((r) => r.hostId === row.hostId && r.sessionId === row.sessionId)) return;
        p.onOpenSession(row.hostId, row.sessionId);
      },
      blocked: isOverlayOpen,
      canArchive: () => latest.current.props.canArchiveOpenConversation,
    });
    const onKeyDown = (event: KeyboardEvent) => quick.keydown(event);
    const onKeyUp = (event: KeyboardEvent) => quick.keyup(event);
    const onVisibility = () => {
      if (document.visibilityState === "hidden") quick.reset();
    };
    const onFocus = () => {
      if (isOverlayOpen()) quick.cancel();
    };
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("keyup", onKeyUp);
    window.addEventListener("blur", quick.reset);
    window.addEventListener("pointerdown", quick.cancel, true);
    window.addEventListener("focusin", onFocus);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      quick.reset();
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("keyup", onKeyUp);
      window.removeEventListener("blur", quick.reset);
      window.removeEventListener("pointerdown", quick.cancel, true);
      window.removeEventListener("focusin", onFocus);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [latest]);

  // Row actions keep their identity, so that rows redraw only when their own data changes.
  const rowActions = useMemo<RowActions>(
    () => ({
      open: (row) => latest.current.props.onOpenSession(row.hostId, row.sessionId),
      rename: (row, name) => {
        const title = name.trim();
        if (title === "" || title === chatTitle(row.title) || title === row.title.trim()) return;
        renameChat(client, row.hostId, row.sessionId, title).then(
          () => toast(`Renamed to “${title}”`),
          (error: unknown) => toastError(`Couldn’t rename: ${errorText(error)}`),
        );
      },
      fork: (row) => {
        const id = `fork:${conversationKey(row)}`;
        toast("Forking…", undefined, { id });
        forkChat(client, row.hostId, row.sessionId).then(
          (session) => {
            dismissShownToast(id);
            latest.current.props.onOpenSession(row.hostId, session.id);
          },
          (error: unknown) => {
            dismissShownToast(id);
            toastError(`Couldn’t fork: ${errorText(error)}`);
          },
        );
      },
      togglePin: (row) => {
        togglePin(client, row).catch((error: unknown) => toastError(`Couldn’t pin: ${errorText(error)}`));
      },
      archive: (row) => latest.current.props.onArchiveSession(row.hostId, row.sessionId),
      requestDelete: (row) => setDeleting(row),
      toggleForks: (row) => setHiddenChildren((old) => toggled(old, childrenKey(row.hostId, row.sessionId))),
    }),
    [client, latest],
  );

  const projectActions = useMemo<ProjectActions>(
    () => ({
      newChatIn: (project) => {
        const newest = [...project.rows].sort((a, b) => b.createdAtMs - a.createdAtMs)[0];
        latest.current.props.onNewChatInProject({ hostId: project.hostId, workspacePath: project.path, session: newest });
      },
      openWorktrees: props.onOpenProjectWorktrees && ((project) => latest.current.props.onOpenProjectWorktrees?.(project.hostId, project.path)),
      openTerminal: props.onOpenTerminal && ((project) => latest.current.props.onOpenTerminal?.(project.hostId, project.path)),
      rename: (project, label) => {
        const text = label.trim();
        if (text === project.name.trim()) return;
        renameProject(client, project.hostId, project.path, text).then(
          () => toast(text === "" ? "Project name cleared" : `Renamed to “${text}”`),
          (error: unknown) => toastError(`Couldn’t rename: ${errorText(error)}`),
        );
      },
      archive: (project) => setArchivingProject(project),
      toggleCollapsed: (key) => setCollapsed((old) => toggled(old, key)),
      toggleExpanded: (key) => setExpanded((old) => toggled(old, key)),
    }),
    [client, latest, props.onOpenProjectWorktrees, props.onOpenTerminal],
  );

  // Which chats of a machine decide which of its worktrees are in use.
  const chatsKeys = useMemo(() => {
    const keys = new Map<string, string>();
    for (const r of [...rows, ...archivedRows]) {
      if (r.pending === true) continue;
      const part = `${r.sessionId}\u0001${r.workspacePath}\u0001${r.branch ?? ""}\u0001${r.hiddenAtMs ?? ""}\u0001${r.workspaceHiddenAtMs ?? ""}`;
      keys.set(r.hostId, `${keys.get(r.hostId) ?? ""}\u0002${part}`);
    }
    return keys;
  }, [rows, archivedRows]);

  const railKeys = useMemo(
    () =>
      createRailKeys({
        openChat: (hostId, sessionId) => latest.current.props.onOpenSession(hostId, sessionId),
        toggleProject: (key) => setCollapsed((old) => toggled(old, key)),
        toggleForks: (hostId, sessionId) => setHiddenChildren((old) => toggled(old, childrenKey(hostId, sessionId))),
        setKeyboardMode,
      }),
    [latest],
  );

  const list = useRef<HTMLDivElement>(null);
  const phone = isPhoneOrTablet;
  const searchHint = shortcutHint("search");
  const newChatHint = shortcutHint("newChat");
  const mod = isMac ? "⌘" : "Ctrl+";
  const waitingCount = waiting.length;
  const windowButtonsSpace = (isMac && inShell) || !inShell;

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="cx-drag flex h-[38px] shrink-0 items-center justify-end px-2" style={windowButtonsSpace ? { paddingLeft: 52 } : undefined}>
        <IconButton className="cx-no-drag" label="Hide sidebar" onClick={() => sidebarStore.getState().toggle()}>
          <PanelLeftClose aria-hidden="true" className="size-4" />
        </IconButton>
      </div>
      <div className="flex h-9 shrink-0 items-center gap-2 px-3">
        <svg viewBox="0 0 32 32" aria-hidden="true" className="size-5 text-cx-orange">
          <path d={BIRD} fill="currentColor" />
        </svg>
        <span className="text-[14px] font-semibold tracking-tight">Kestrane</span>
        <Tooltip content={`Search chats (${mod}K)`}>
          <button
            type="button"
            aria-label="Search chats"
            onClick={props.onOpenSearch}
            className="ml-auto flex h-6 items-center gap-1.5 rounded-md px-1.5 text-cx-icon hover:bg-cx-chip"
          >
            <Search aria-hidden="true" className="size-3.5" />
            {!phone && searchHint !== "" && <span className="font-mono text-[10.5px] text-cx-text-3">{searchHint}</span>}
          </button>
        </Tooltip>
      </div>
      <div className="shrink-0 px-2 pb-1">
        <button
          type="button"
          onClick={props.onNewChat}
          aria-label="New chat"
          aria-current={props.newChatActive ? "page" : undefined}
          className={`flex h-8 w-full items-center gap-2 rounded-md border px-2 text-[13px] text-cx-text hover:bg-cx-chip ${
            props.newChatActive ? "border-cx-text-3 bg-cx-card" : "border-cx-border-soft"
          }`}
        >
          <SquarePen aria-hidden="true" className="size-3.5 text-cx-icon" />
          <span>New chat</span>
          {!phone && newChatHint !== "" && <span className="ml-auto font-mono text-[10.5px] text-cx-text-3">{newChatHint}</span>}
        </button>
      </div>
      {(waitingCount > 0 || queueFilter !== null) && (
        <div className="flex shrink-0 gap-1 px-2 pb-1">
          <Tooltip content={`${waitingCount} waiting for you across every machine, oldest first`}>
            <button
              type="button"
              aria-pressed={queueFilter === "waiting"}
              onClick={() => setQueueFilter((f) => (f === "waiting" ? null : "waiting"))}
              className="inline-flex h-6 items-center gap-1.5 rounded-md bg-cx-chip px-2 text-[12px] text-cx-text-2 hover:bg-cx-chip-hover aria-pressed:bg-cx-orange-tint aria-pressed:text-cx-text"
            >
              <MarkIndicator mark="needs_action" />
              <span>Waiting for you</span>
              <span className="text-cx-text-3">{waitingCount}</span>
            </button>
          </Tooltip>
        </div>
      )}
      <div
        ref={list}
        role="navigation"
        aria-label="Chats"
        data-rail-keys={keyboardMode ? "" : undefined}
        onKeyDown={railKeys.keydown}
        onKeyUp={railKeys.keyup}
        onPointerDown={() => setKeyboardMode(false)}
        className="relative min-h-0 flex-1 overflow-y-auto px-2 pb-2"
      >
        <ActiveHighlight list={list} activeKey={active === null ? null : conversationKey(active)} />
        <div className="relative flex flex-col">
          {queueFilter === "waiting" ? (
            waiting.length === 0 ? (
              <p className="px-2 py-3 text-[12.5px] text-cx-text-3">Nothing waiting on you</p>
            ) : (
              waiting.map((row) => (
                <ChatRowItem
                  key={conversationKey(row)}
                  row={row}
                  depth={0}
                  active={active !== null && active.hostId === row.hostId && active.sessionId === row.sessionId}
                  mark={chatMark(row)}
                  health={model.health.get(row.hostId) ?? "offline"}
                  digit={digits.get(conversationKey(row)) ?? null}
                  suffix={waitingSpansHosts ? row.hostLabel : undefined}
                  forks={0}
                  forksHidden={false}
                  actions={rowActions}
                />
              ))
            )
          ) : (
            model.projects.map((project, i) => {
              const key = projectKey(project.hostId, project.path);
              const previous = model.projects[i - 1];
              const gap = previous !== undefined && !collapsed.has(projectKey(previous.hostId, previous.path));
              return (
                <div key={key} className={gap ? "mt-2" : undefined}>
                  <ProjectSection
                    project={project}
                    projectKey={key}
                    multiHost={multiHost}
                    collapsed={collapsed.has(key)}
                    expanded={expanded.has(key)}
                    active={active}
                    hiddenChildren={hiddenChildren}
                    digits={digits}
                    rowActions={rowActions}
                    actions={projectActions}
                    chatsKey={chatsKeys.get(project.hostId) ?? ""}
                    onReviewWorktree={props.onReviewWorktree}
                  />
                </div>
              );
            })
          )}
        </div>
      </div>
      <div className="shrink-0 border-t border-cx-border-soft pt-1 pb-1">
        <MachineRows
          hosts={model.hosts}
          actions={{
            openOptions: props.onOpenOptions,
            openTerminal: props.onOpenTerminal && ((hostId) => props.onOpenTerminal?.(hostId)),
            openHostSettings: props.onOpenHostSettings,
          }}
        />
        <div className="flex items-center gap-1 px-2 pt-1">
          <AccountButton onOpenAccount={props.onOpenAccount} />
          <Tooltip content="Usage">
            <IconButton label="Usage" onClick={props.onOpenUsage}>
              <ChartColumn aria-hidden="true" className="size-4" />
            </IconButton>
          </Tooltip>
          <Tooltip content="Archived">
            <IconButton
              label="Archived"
              aria-current={props.utilityActive === "archived" ? "page" : undefined}
              className={props.utilityActive === "archived" ? "bg-cx-chip text-cx-text" : undefined}
              onClick={() => props.onOpenUtility("archived")}
            >
              <Archive aria-hidden="true" className="size-4" />
            </IconButton>
          </Tooltip>
          <Tooltip content={`Options (${mod},)`}>
            <IconButton
              label="Options"
              aria-current={props.optionsActive ? "page" : undefined}
              className={props.optionsActive ? "bg-cx-chip text-cx-text" : undefined}
              onClick={props.onOpenOptions}
            >
              <Settings aria-hidden="true" className="size-4" />
            </IconButton>
          </Tooltip>
        </div>
      </div>
      <DeleteChatDialog chat={deleting} onClose={() => setDeleting(null)} onDelete={props.onDeleteSession} />
      <ConfirmDialog
        open={archivingProject !== null}
        onOpenChange={(open) => {
          if (!open) setArchivingProject(null);
        }}
        title={`Archive ${archivingProject?.name ?? ""}?`}
        body={
          archivingProject === null
            ? null
            : archivingProject.rows.length === 0
              ? `${archivingProject.path} leaves the sidebar. You can bring it back from Archived.`
              : `All ${plural(projectChats(archivingProject).length, "chat")} in ${archivingProject.path} leave the sidebar. Their agents keep running, and you can bring the project, or any one chat, back from Archived.`
        }
        confirmLabel="Archive project"
        onConfirm={() => {
          if (archivingProject !== null) props.onArchiveProject(archivingProject.hostId, archivingProject.path);
        }}
      />
    </div>
  );
});
