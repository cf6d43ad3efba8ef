// One chat in the sidebar: its mark, agent, title and suffix, the in-place rename, the forks
// toggle, the row menu and the detail card. A row redraws only when one of its properties or a
// field of its row changed.

import { Ellipsis, Pin } from "lucide-react";
import { memo, useRef, useState, type MouseEvent } from "react";
import { chatTitle } from "../../model/chatlist/groups";
import { HEALTH_WORDS, isReachable, type Health } from "../../platform/connection/store";
import type { ChatRow } from "../../model/chatlist/rows";
import { useSharedNow } from "../../shared/time/clocks";
import { clockTime, timeAgo } from "../../shared/time/words";
import { ActionMenu, type MenuItem } from "../../ui/controls/ActionMenu";
import { IconButton } from "../../ui/controls/Button";
import { InlineEdit } from "../../ui/controls/InlineEdit";
import { MarkIndicator } from "../../ui/controls/indicators";
import { MARK_LABELS, type ChatMark } from "../../model/attention/marks";
import { useNoHover } from "../../ui/controls/media";
import { Tooltip } from "../../ui/controls/Tooltip";
import { AgentIcon } from "../../ui/controls/AgentIcon";

const DOUBLE_CLICK_MS = 450;
const FOCUS_GRACE_MS = 600;

export type RowActions = {
  open(row: ChatRow): void;
  rename(row: ChatRow, name: string): void;
  fork(row: ChatRow): void;
  togglePin(row: ChatRow): void;
  archive(row: ChatRow): void;
  requestDelete(row: ChatRow): void;
  toggleForks(row: ChatRow): void;
};

const STATUS_COLOURS: Partial<Record<ChatMark, string>> = {
  needs_action: "text-cx-orange",
  unread: "text-cx-green",
  starting: "text-cx-blue",
  running: "text-cx-blue",
};

export function DetailCard({ row, mark, health }: { row: ChatRow; mark: ChatMark; health: Health }) {
  const now = useSharedNow(60_000);
  const label = mark !== "none" && mark !== "review" ? MARK_LABELS[mark] : row.errored ? "Last turn failed" : "Idle";
  const colour = STATUS_COLOURS[mark] ?? (row.errored ? "text-cx-red" : "text-cx-text-3");
  const agent = row.agent_info?.display_name ?? "Agent";
  const model = row.model_label ?? row.model;
  const fields: Array<[string, string]> = [
    ["Last activity", `${timeAgo(row.lastActivityMs, now)} · ${clockTime(row.lastActivityMs, now)}`],
    ["Started", clockTime(row.createdAtMs, now)],
    ["Agent", model ? `${agent} · ${model}` : agent],
  ];
  if (row.branch) fields.push(["Branch", row.branch]);
  fields.push(["Workspace", row.workspacePath], ["Machine", row.hostLabel]);
  return (
    <div className="flex max-w-[260px] flex-col gap-1 py-0.5 text-left">
      <span className="font-medium break-words">{chatTitle(row.title)}</span>
      <span className={colour}>
        {label}
        {health !== "up" && ` · machine ${HEALTH_WORDS[health]}`}
        {row.pinnedAtMs !== null && " · pinned"}
      </span>
      <dl className="grid grid-cols-[auto_1fr] gap-x-2 gap-y-0.5 opacity-90">
        {fields.map(([name, value]) => (
          <div key={name} className="contents">
            <dt className="opacity-70">{name}</dt>
            <dd className="min-w-0 break-all">{value}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}

export type ChatRowItemProps = {
  row: ChatRow;
  depth: number;
  active: boolean;
  mark: ChatMark;
  health: Health;
  digit: number | null;
  suffix: string | undefined;
  forks: number;
  forksHidden: boolean;
  /** The chat this one sits under in the list (a fork shown under its parent). */
  underHost?: string;
  underSession?: string;
  actions: RowActions;
};

export const ChatRowItem = memo(function ChatRowItem({ row, depth, active, mark, health, digit, suffix, forks, forksHidden, underHost, underSession, actions }: ChatRowItemProps) {
  const noHover = useNoHover();
  const [armed, setArmed] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const lastClick = useRef(-Infinity);
  const renameStarted = useRef(0);
  const [editKey, setEditKey] = useState(0);
  const startRename = () => {
    renameStarted.current = performance.now();
    setRenaming(true);
  };
  const live = armed || noHover;
  const title = chatTitle(row.title);
  const agent = row.agent_info?.display_name ?? "Agent";
  const offline = !isReachable(health);
  const pending = row.pending === true;
  const strong = active || mark === "needs_action" || mark === "unread";
  const name = `${title}, ${agent}${mark !== "none" && mark !== "review" ? `, ${MARK_LABELS[mark]}` : ""}${row.pinnedAtMs !== null ? ", pinned" : ""}`;

  const items: MenuItem[] = [
    { label: "Rename", disabled: offline, onSelect: startRename },
    { label: "Fork chat", disabled: offline, onSelect: () => actions.fork(row) },
    { label: row.pinnedAtMs === null ? "Pin chat" : "Unpin chat", disabled: offline, onSelect: () => actions.togglePin(row) },
    { label: "Archive chat", disabled: offline, onSelect: () => actions.archive(row) },
    { label: "Delete chat", danger: true, disabled: offline, onSelect: () => actions.requestDelete(row) },
  ];

  const onContextMenu = (event: MouseEvent) => {
    if (pending) return;
    event.preventDefault();
    setArmed(true);
    setMenuOpen(true);
  };

  const body = (
    <button
      type="button"
      data-rail-item="chat"
      data-session={row.sessionId}
      data-chat-host={row.hostId}
      data-forks={forks}
      data-forks-hidden={forksHidden ? "true" : undefined}
      data-parent={underSession}
      data-parent-host={underHost}
      aria-label={name}
      aria-current={active ? "page" : undefined}
      aria-disabled={pending || undefined}
      disabled={pending}
      onClick={() => {
        // A double click is told by the time between two clicks: the first one opens the chat, and
        // the screen transition that follows would swallow the browser's own double-click event.
        const now = performance.now();
        if (now - lastClick.current < DOUBLE_CLICK_MS && !pending && !offline) {
          lastClick.current = -Infinity;
          startRename();
          return;
        }
        lastClick.current = now;
        actions.open(row);
      }}
      className="flex h-7 min-w-0 flex-1 items-center gap-1.5 text-left rounded-md outline-none focus-visible:ring-2 focus-visible:ring-cx-blue focus-visible:ring-inset"
    >
      {digit !== null && <span className="w-3 shrink-0 text-center font-mono text-[10.5px] text-cx-text-3">{digit}</span>}
      <span className="flex size-3 shrink-0 items-center justify-center">
        <MarkIndicator mark={mark} />
      </span>
      {live ? (
        <Tooltip content={agent}>
          <span className="inline-flex">
            <AgentIcon info={row.agent_info} label={agent} />
          </span>
        </Tooltip>
      ) : (
        <AgentIcon info={row.agent_info} label={agent} />
      )}
      <span className={`min-w-0 truncate ${strong ? "text-cx-text" : "text-cx-text-2"} ${pending ? "cx-shimmer" : ""}`}>{title}</span>
      {suffix !== undefined && <span className="min-w-0 shrink truncate text-[11.5px] text-cx-text-3">{suffix}</span>}
      {forksHidden && forks > 0 && <span className="shrink-0 text-[11.5px] text-cx-text-3">· {forks}</span>}
      {row.pinnedAtMs !== null && <Pin aria-hidden="true" className="size-3 shrink-0 text-cx-text-3" />}
    </button>
  );

  return (
    <div
      className="cx-hover-row group relative flex h-7 items-center gap-1 rounded-md pr-1 text-[13px]"
      style={{ paddingLeft: 8 + depth * 14 }}
      aria-current={active ? "true" : undefined}
      onPointerEnter={() => setArmed(true)}
      onFocus={() => setArmed(true)}
      onContextMenu={onContextMenu}
    >
      {renaming ? (
        <InlineEdit
          key={editKey}
          label="Chat name"
          value={title}
          className="flex-1"
          onCancel={() => setRenaming(false)}
          onCommit={(value) => {
            // The chat that the first click opened may take the focus a moment later (its
            // composer); that is not the user leaving the field.
            if (value === title && performance.now() - renameStarted.current < FOCUS_GRACE_MS) {
              setEditKey((k) => k + 1);
              return;
            }
            setRenaming(false);
            actions.rename(row, value);
          }}
        />
      ) : (
        // Always the same element tree: a row that changed shape under the pointer would lose the click.
        // The card lies over the row's own options button: it must never stand between the pointer and it.
        <Tooltip content={<DetailCard row={row} mark={mark} health={health} />} side="right" align="start" maxWidth={280} hoverable={false}>
          {body}
        </Tooltip>
      )}
      {forks > 0 && !renaming && (
        <IconButton
          variant="rail"
          held={forksHidden}
          label={forksHidden ? `Show ${forks} chats under ${title}` : `Hide chats under ${title}`}
          aria-expanded={!forksHidden}
          onClick={() => actions.toggleForks(row)}
        >
          <span aria-hidden="true" className="text-[11px]">
            {forksHidden ? "▸" : "▾"}
          </span>
        </IconButton>
      )}
      {!pending && live && !renaming && (
        <ActionMenu
          open={menuOpen}
          onOpenChange={setMenuOpen}
          label={`Options for ${title}`}
          tooltip="Chat options"
          align="end"
          items={items}
          footer={noHover ? <div className="border-t border-cx-border-soft px-2 py-2 text-[12px] text-cx-text-2"><DetailCard row={row} mark={mark} health={health} /></div> : undefined}
          trigger={
            <IconButton variant="rail" held={menuOpen} label={`Options for ${title}`}>
              <Ellipsis aria-hidden="true" className="size-3.5" />
            </IconButton>
          }
        />
      )}
    </div>
  );
});
