// The chat header at the top of the chat column (the screen bar's height and drag region): its
// title, parent, issue, menu, agent and branch, context use and buttons, dropping optional parts as
// it narrows.

import { Link2, MoreHorizontal, PanelRight, SquareTerminal, X } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import { useStore } from "../../shared/store";
import { sidebarStore } from "../../platform/storage/stores";
import { ActionMenu, type MenuItem } from "../../ui/controls/ActionMenu";
import { IconButton } from "../../ui/controls/Button";
import { InlineEdit } from "../../ui/controls/InlineEdit";
import { SCREEN_BAR_HEIGHT, ShowSidebarButton } from "../../ui/controls/ScreenBar";
import { Tooltip } from "../../ui/controls/Tooltip";
import { IssueChip, issueChipText, type ChatIssue, type LiveIssueState } from "../../ui/issueLinks";
import { formatTokens } from "../../shared/figures";
import { fitHeader } from "./headerFit";
import type { LimitWait } from "./limit";
import { UsageLimitNotice } from "./UsageLimitNotice";

const SIDEBAR_CONTROL = 34;

export type ParentLink = { session_id: string; agent_id?: string; title?: string | null; machine_name?: string | null };
export type ContextUsage = { context_tokens?: number | null; context_window?: number | null };

export type ChatHeaderProps = {
  title: string;
  menuActions?: MenuItem[];
  onRenameTitle?: (title: string) => void;
  vozozor?: string | null;
  branch?: string | null;
  usage?: ContextUsage | null;
  editorControl?: ReactNode;
  onToggleTerminal?: () => void;
  terminalOpen?: boolean;
  terminalHint?: string;
  onToggleSidePanel?: () => void;
  sidePanelOpen?: boolean;
  sidePanelLive?: boolean;
  close?: { label: string; hint?: string; onClose: () => void };
  limit?: { wait: LimitWait; onSetContinue: (enabled: boolean) => Promise<unknown>; onContinueOn?: (account: string) => Promise<unknown> };
  /** The chat's issue, and its live state once known. */
  issue?: ChatIssue | null;
  issueState?: LiveIssueState | null;
  parent?: ParentLink | null;
  /** The dispatch description of the parent. */
  parentDescription?: string;
  onOpenParent?: () => void;
};

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// The last header's width: a chat opened next draws its header once, at the width it will most
// likely have, instead of whole first and cut down after it is measured.
let lastWidth = 0;

/**
 * The width inside the element's padding, as its resize observer reports it. The observer alone
 * measures: it reports once the element is laid out, before it is painted, and a second measure of
 * another box (the border box is the padding wider) would draw the header again at each opening,
 * with parts that the next report takes away.
 */
function useWidth<T extends HTMLElement>(): [RefObject<T | null>, number] {
  const ref = useRef<T>(null);
  const [width, setWidth] = useState(lastWidth);
  useEffect(() => {
    const el = ref.current;
    if (el === null) return;
    const observer = new ResizeObserver(([entry]) => {
      if (entry === undefined) return;
      const next = entry.contentRect.width;
      // A header out of view (0 wide) says nothing of the width the next one will have.
      if (next > 0) lastWidth = next;
      setWidth(next);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [ref, width];
}

export function ChatHeader(props: ChatHeaderProps) {
  const { title, menuActions = [], onRenameTitle, vozozor, branch, usage, editorControl, onToggleTerminal, terminalOpen = false, terminalHint } = props;
  const { onToggleSidePanel, sidePanelOpen = false, sidePanelLive = false, close, limit, issue, issueState, parent, parentDescription, onOpenParent } = props;
  const [ref, measured] = useWidth<HTMLElement>();
  const [renaming, setRenaming] = useState(false);
  const sidebarOpen = useStore(sidebarStore, (s) => s.open);

  const tokens = usage?.context_tokens;
  const contextWindow = usage?.context_window;
  const pct = isNumber(tokens) && isNumber(contextWindow) && contextWindow > 0 ? (tokens / contextWindow) * 100 : null;
  const tokenText = isNumber(tokens) ? (isNumber(contextWindow) ? `${formatTokens(tokens)} / ${formatTokens(contextWindow)}` : formatTokens(tokens)) : null;
  const buttons = 1 + (onToggleSidePanel !== undefined ? 1 : 0) + (onToggleTerminal !== undefined ? 1 : 0) + (editorControl != null ? 1 : 0) + (close !== undefined ? 1 : 0);
  const parentTitle = parent != null ? (parent.title ?? "") : null;
  const noticeWidth = limit !== undefined ? 304 + (limit.onContinueOn !== undefined && (limit.wait.alternatives?.length ?? 0) > 0 ? 200 : 0) : 0;
  // Until the header is measured nothing is dropped.
  const dropped =
    measured === 0
      ? { parent: false, branch: false, tokens: false, issue: false }
      : fitHeader({
          width: measured,
          sidebarControl: sidebarOpen ? 0 : SIDEBAR_CONTROL,
          buttons,
          agent: vozozor ?? null,
          hasPercentage: pct !== null,
          notice: noticeWidth,
          title,
          parent: parentTitle,
          branch: branch ?? null,
          tokenText,
          issueText: issue != null ? issueChipText(issue, issueState ?? null) : null,
        });

  const showsBranch = branch != null && !dropped.branch;
  const contextLabel =
    (pct === null ? "Context used" : `${Math.round(pct)}% of context used`) + (tokenText !== null ? ` · ${tokenText} tokens` : "");
  const items: MenuItem[] = onRenameTitle !== undefined ? [{ label: "Rename", onSelect: () => setRenaming(true) }, ...menuActions] : menuActions;
  const parentTip =
    parent == null
      ? ""
      : onOpenParent !== undefined
        ? (parentDescription ?? "")
        : parent.session_id.startsWith("ext-")
          ? "Started by an assistant outside Kestrane"
          : `${parentDescription ?? ""} · a machine this app isn't paired with`;

  return (
    <header
      ref={ref}
      data-chat-header=""
      className="cx-screen-bar cx-drag flex min-w-0 shrink-0 items-center gap-2 border-b border-cx-border-soft px-3"
      style={{ height: SCREEN_BAR_HEIGHT }}
    >
      <ShowSidebarButton />
      {parent != null && !dropped.parent && !isPhoneOrTablet && (
        <Tooltip content={parentTip}>
          <button
            type="button"
            aria-label={`Open “${parentTitle ?? ""}”`}
            disabled={onOpenParent === undefined}
            onClick={onOpenParent}
            className="inline-flex h-6 max-w-[240px] min-w-0 items-center gap-1 rounded-md border border-cx-card-border px-2 text-[12px] text-cx-text-2 hover:bg-cx-chip disabled:hover:bg-transparent"
          >
            <Link2 aria-hidden="true" className="size-3 shrink-0" />
            <span className="min-w-0 truncate">{parentTitle}</span>
          </button>
        </Tooltip>
      )}
      <div className="flex min-w-0 flex-col">
        {renaming && onRenameTitle !== undefined ? (
          <InlineEdit
            label="Chat name"
            value={title}
            onCommit={(value) => {
              setRenaming(false);
              onRenameTitle(value);
            }}
            onCancel={() => setRenaming(false)}
          />
        ) : (
          <h1
            className="min-w-0 truncate text-[14px] font-semibold text-cx-text"
            onDoubleClick={onRenameTitle !== undefined ? () => setRenaming(true) : undefined}
          >
            {title}
          </h1>
        )}
        {isPhoneOrTablet && (
          <span className="truncate text-[11.5px] text-cx-text-3">
            {limit !== undefined ? (
              <UsageLimitNotice wait={limit.wait} onSetContinue={limit.onSetContinue} onContinueOn={limit.onContinueOn} compact />
            ) : (
              [vozozor, pct !== null ? `${Math.round(pct)}% context` : null].filter(Boolean).join(" · ")
            )}
          </span>
        )}
      </div>
      {issue != null && !dropped.issue && !isPhoneOrTablet && (
        <span className="cx-no-drag shrink-0">
          <IssueChip issue={issue} live={issueState ?? null} />
        </span>
      )}
      <ActionMenu
        label="Chat options"
        tooltip="Chat options"
        items={items}
        trigger={
          <IconButton label="Chat options" variant="square" size={28} tone="icon">
            <MoreHorizontal className="size-4" />
          </IconButton>
        }
      />
      {(vozozor != null || showsBranch) && !isPhoneOrTablet && (
        // Only a branch gives way here (it is cut short); the agent label keeps its width and the
        // title gives way instead.
        <span className={`flex items-center gap-2 border-l border-cx-border-soft pl-2 text-[12.5px] text-cx-text-2 ${showsBranch ? "min-w-0" : "shrink-0"}`}>
          {vozozor != null && <span className="shrink-0">{vozozor}</span>}
          {showsBranch && (
            <Tooltip content={branch}>
              <span className="min-w-0 truncate font-mono text-[12px] text-cx-text-3">{branch}</span>
            </Tooltip>
          )}
        </span>
      )}
      <div className="ml-auto flex shrink-0 items-center gap-1">
        {limit !== undefined && !isPhoneOrTablet && <UsageLimitNotice wait={limit.wait} onSetContinue={limit.onSetContinue} onContinueOn={limit.onContinueOn} />}
        {(tokenText !== null || pct !== null) && !isPhoneOrTablet && (
          <Tooltip content={contextLabel}>
            <span tabIndex={0} aria-label={contextLabel} className="flex items-center gap-1.5 px-1 text-[12px] text-cx-text-3 tabular-nums">
              {tokenText !== null && !dropped.tokens && <span>{tokenText}</span>}
              {pct !== null && (
                <span className="inline-block h-1 w-10 overflow-hidden rounded-full bg-cx-chip">
                  <span className={`block h-full rounded-full ${pct >= 90 ? "bg-cx-red" : "bg-cx-blue"}`} style={{ width: `${Math.min(100, Math.max(0, pct))}%` }} />
                </span>
              )}
              {pct !== null && (dropped.tokens || tokenText === null) && <span>{Math.round(pct)}%</span>}
            </span>
          </Tooltip>
        )}
        {editorControl}
        {onToggleTerminal !== undefined && (
          <Tooltip content={`${terminalOpen ? "Hide terminal" : "Terminal"}${terminalHint ? ` (${terminalHint})` : ""}`}>
            <IconButton label={terminalOpen ? "Hide terminal" : "Show terminal"} aria-pressed={terminalOpen} variant="square" size={28} tone="icon" onClick={onToggleTerminal}>
              <SquareTerminal className="size-4" />
            </IconButton>
          </Tooltip>
        )}
        {onToggleSidePanel !== undefined && (
          <Tooltip content={sidePanelOpen ? "Hide chat details" : "Chat details"}>
            <IconButton
              label={sidePanelOpen ? "Hide chat details" : "Show chat details"}
              aria-pressed={sidePanelOpen}
              data-side-panel-toggle=""
              variant="square"
              size={28}
              tone="icon"
              className="relative"
              onClick={onToggleSidePanel}
            >
              <PanelRight className="size-4" />
              {sidePanelLive && !sidePanelOpen && <span aria-hidden="true" className="absolute top-1 right-1 size-1.5 rounded-full bg-cx-blue" />}
            </IconButton>
          </Tooltip>
        )}
        {close !== undefined && (
          <Tooltip content={close.hint !== undefined ? `${close.label} (${close.hint})` : close.label}>
            <IconButton label={close.label} variant="square" size={28} tone="icon" onClick={close.onClose}>
              <X className="size-4" />
            </IconButton>
          </Tooltip>
        )}
      </div>
    </header>
  );
}
