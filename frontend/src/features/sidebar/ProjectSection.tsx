// One project of the sidebar: its header (collapse, name, machine, count or mark), its "New chat"
// button and menu, the worktree clean-up, and its visible chats with their forks.

import { ChevronDown, ChevronRight, Ellipsis, Plus } from "lucide-react";
import { useState, type ReactNode } from "react";
import { conversationKey } from "../../platform/gateway/keys";
import { parentLabel } from "../../model/chatlist/groups";
import { HEALTH_WORDS, isReachable } from "../../platform/connection/store";
import { hostLabel as nameOfHost } from "../../platform/connection/labels";
import { openInEditorWithToasts, useEditors } from "../../model/editor/editor";
import { ActionMenu, type MenuItem } from "../../ui/controls/ActionMenu";
import { IconButton } from "../../ui/controls/Button";
import { HealthDot, MarkIndicator } from "../../ui/controls/indicators";
import { InlineEdit } from "../../ui/controls/InlineEdit";
import { chatMark, MARK_LABELS } from "../../model/attention/marks";
import { Tooltip } from "../../ui/controls/Tooltip";
import { useNarrow } from "../../ui/controls/media";
import { ChatRowItem, type RowActions } from "./ChatRowItem";
import { collapsedSummary, combinedMark, visibleRootCount, type SidebarProjectModel } from "./model";
import { WorktreeCleanup, type WorktreeCleanupProps } from "./WorktreeCleanup";

export const childrenKey = (hostId: string, sessionId: string) => `${hostId}\u0000chat:${sessionId}`;

export type ProjectActions = {
  newChatIn(project: SidebarProjectModel): void;
  openWorktrees?: (project: SidebarProjectModel) => void;
  openTerminal?: (project: SidebarProjectModel) => void;
  rename(project: SidebarProjectModel, label: string): void;
  archive(project: SidebarProjectModel): void;
  toggleCollapsed(key: string): void;
  toggleExpanded(key: string): void;
};

export type ProjectSectionProps = {
  project: SidebarProjectModel;
  projectKey: string;
  multiHost: boolean;
  collapsed: boolean;
  expanded: boolean;
  active: { hostId: string; sessionId: string } | null;
  hiddenChildren: ReadonlySet<string>;
  digits: ReadonlyMap<string, number>;
  rowActions: RowActions;
  actions: ProjectActions;
  chatsKey: string;
  onReviewWorktree?: WorktreeCleanupProps["onReviewWorktree"];
};

export function ProjectSection(props: ProjectSectionProps) {
  const { project, projectKey: key, multiHost, collapsed, expanded, active, hiddenChildren, digits, rowActions, actions } = props;
  const [renaming, setRenaming] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const { current: editor } = useEditors();
  const narrow = useNarrow();
  const host = project.host;
  const health = host?.health ?? "offline";
  const offline = !isReachable(health);
  const hostLabel = host?.label ?? nameOfHost(project.hostId, []);
  const summary = collapsedSummary(project);
  const headerMark = collapsed && (summary.mark === "needs_action" || summary.mark === "unread") ? summary.mark : null;

  const tooltip = (
    <div className="flex flex-col gap-0.5">
      {collapsed && summary.text !== "" && <span>{summary.text}</span>}
      <span className="break-all">{project.path}</span>
      <span>
        On {hostLabel}
        {health !== "up" && ` · ${HEALTH_WORDS[health]}`}
      </span>
    </div>
  );

  const items: MenuItem[] = [{ label: `New chat in ${project.name}`, onSelect: () => actions.newChatIn(project) }];
  if (actions.openWorktrees) items.push({ label: "Worktrees", onSelect: () => actions.openWorktrees?.(project) });
  if (actions.openTerminal) items.push({ label: `Terminal in ${project.name}`, disabled: offline, onSelect: () => actions.openTerminal?.(project) });
  if (editor !== null && !narrow)
    items.push({
      label: `Open in ${editor.name}`,
      disabled: offline && project.hostId !== "local",
      onSelect: () => void openInEditorWithToasts(editor, project.hostId, project.path),
    });
  items.push(
    { label: "Rename", disabled: offline, separatorBefore: true, onSelect: () => setRenaming(true) },
    { label: "Archive", disabled: offline, onSelect: () => actions.archive(project) },
  );

  const shownCount = expanded ? project.rows.length : visibleRootCount(project, active);
  const shown = project.rows.slice(0, shownCount);
  const more = project.rows.length - shownCount;

  const rows: ReactNode[] = [];
  for (const row of shown) {
    const kids = project.children.get(row.sessionId) ?? [];
    const forksHidden = hiddenChildren.has(childrenKey(row.hostId, row.sessionId));
    const isActive = active !== null && active.hostId === row.hostId && active.sessionId === row.sessionId;
    rows.push(
      <ChatRowItem
        key={conversationKey(row)}
        row={row}
        depth={0}
        active={isActive}
        mark={combinedMark(row, kids)}
        health={health}
        digit={digits.get(conversationKey(row)) ?? null}
        suffix={parentLabel(row)}
        forks={kids.length}
        forksHidden={forksHidden}
        actions={rowActions}
      />,
    );
    if (forksHidden) continue;
    for (const child of kids) {
      rows.push(
        <ChatRowItem
          key={conversationKey(child)}
          row={child}
          depth={1}
          active={active !== null && active.hostId === child.hostId && active.sessionId === child.sessionId}
          mark={chatMark(child)}
          health={health}
          digit={digits.get(conversationKey(child)) ?? null}
          suffix={child.hostId !== row.hostId ? child.hostLabel : undefined}
          forks={0}
          forksHidden={false}
          underHost={row.hostId}
          underSession={row.sessionId}
          actions={rowActions}
        />,
      );
    }
  }

  return (
    <section className="cx-hover-row-group" data-project={key}>
      <div
        className="cx-hover-row group flex h-7 items-center gap-1 rounded-md pr-1 text-[12.5px]"
        onContextMenu={(event) => {
          event.preventDefault();
          setMenuOpen(true);
        }}
        onDoubleClick={() => {
          if (!offline) setRenaming(true);
        }}
      >
        {renaming ? (
          <InlineEdit
            label="Project name"
            value={project.name}
            className="flex-1 px-1"
            onCancel={() => setRenaming(false)}
            onCommit={(value) => {
              setRenaming(false);
              actions.rename(project, value);
            }}
          />
        ) : (
          <Tooltip content={tooltip} side="right" align="start" maxWidth={300}>
            <button
              type="button"
              data-rail-item="project"
              data-project-key={key}
              aria-expanded={!collapsed}
              onClick={() => actions.toggleCollapsed(key)}
              className="flex h-7 min-w-0 flex-1 items-center gap-1 pl-1 text-left font-medium text-cx-text-2 rounded-md outline-none focus-visible:ring-2 focus-visible:ring-cx-blue focus-visible:ring-inset"
            >
              {collapsed ? <ChevronRight aria-hidden="true" className="size-3 shrink-0" /> : <ChevronDown aria-hidden="true" className="size-3 shrink-0" />}
              <span className="min-w-0 truncate">{project.name}</span>
              {multiHost && <span className="min-w-0 shrink truncate text-[11.5px] font-normal text-cx-text-3">{hostLabel}</span>}
              {health !== "up" && <HealthDot health={health} />}
              <span className="ml-auto flex shrink-0 items-center gap-1 pl-1 text-[11.5px] font-normal text-cx-text-3">
                {headerMark !== null ? (
                  <>
                    <MarkIndicator mark={headerMark} />
                    <span>{MARK_LABELS[headerMark]}</span>
                  </>
                ) : (
                  <span>{project.rows.length}</span>
                )}
              </span>
            </button>
          </Tooltip>
        )}
        <WorktreeCleanup
          hostId={project.hostId}
          path={project.path}
          name={project.name}
          up={health === "up"}
          offline={offline}
          chatsKey={props.chatsKey}
          onReviewWorktree={props.onReviewWorktree}
        />
        <IconButton variant="rail" label={`New chat in ${project.name}`} onClick={() => actions.newChatIn(project)}>
          <Plus aria-hidden="true" className="size-3.5" />
        </IconButton>
        <ActionMenu
          open={menuOpen}
          onOpenChange={setMenuOpen}
          tooltip="Project options"
          label={`${project.name} options`}
          align="end"
          items={items}
          trigger={
            <IconButton variant="rail" held={menuOpen} label={`${project.name} options`}>
              <Ellipsis aria-hidden="true" className="size-3.5" />
            </IconButton>
          }
        />
      </div>
      {!collapsed && (
        <div className="flex flex-col">
          {rows}
          {(more > 0 || expanded) && project.rows.length > visibleRootCount(project, active) && (
            <button
              type="button"
              data-rail-item="more"
              data-project-key={key}
              onClick={() => actions.toggleExpanded(key)}
              className="cx-hover-row flex h-6 items-center pl-[30px] text-left text-[12px] text-cx-text-3 rounded-md outline-none focus-visible:ring-2 focus-visible:ring-cx-blue focus-visible:ring-inset"
            >
              {expanded ? "Show less" : `${more} more`}
            </button>
          )}
        </div>
      )}
    </section>
  );
}
