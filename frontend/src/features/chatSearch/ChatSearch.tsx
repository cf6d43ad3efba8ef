// The chat search palette: every chat of every machine, narrowed by status filters typed as
// words and found by a fuzzy match of title and project; "New chat in" entries for matching
// projects; a few "Go to" entries. The command menu only renders, keeps the selection and moves
// it with the arrow keys; every item and its order comes from the page.

import { Command } from "cmdk";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import { baseName, chatTitle, projectLabel } from "../../model/chatlist/groups";
import { projectKey } from "../../platform/gateway/keys";
import type { AgentInfo } from "../../platform/gateway/types";
import { useBackClose } from "../../model/nav/overlay";
import { isTabKey } from "../../model/shortcuts/keys";
import { shortcutHint } from "../../model/shortcuts/table";
import type { ChatRow } from "../../model/chatlist/rows";
import { MarkIndicator } from "../../ui/controls/indicators";
import { chatMark } from "../../model/attention/marks";
import { useNarrow } from "../../ui/controls/media";
import { AgentIcon } from "../../ui/controls/AgentIcon";
import { FILTERS, filterChats, findChats, parseChatQuery, toggleFilterToken, type ChatFilter, type SearchItem } from "./query";

export type Utility = "worktrees" | "archived" | "onboarding";

export type ChatSearchProps = {
  rows: readonly ChatRow[];
  projectLabels: ReadonlyMap<string, string>;
  onOpen: (hostId: string, sessionId: string) => void;
  onClose: () => void;
  onOpenOptions?: () => void;
  onOpenUtility?: (which: Utility) => void;
  onOpenUsage?: () => void;
  onNewChatIn?: (target: { hostId: string; workspacePath: string; agent_info: AgentInfo | null }) => void;
  phoneOrTablet?: boolean;
};

const RECENT_CHATS = 5;
const EMPTY_QUERY_PROJECTS = 3;

function Highlighted({ text, positions }: { text: string; positions: readonly number[] }) {
  if (positions.length === 0) return <>{text}</>;
  const marked = new Set(positions);
  const parts: ReactNode[] = [];
  let run = "";
  let bold = false;
  const flush = (i: number) => {
    if (run === "") return;
    parts.push(bold ? <b key={i} className="font-semibold text-cx-text">{run}</b> : run);
    run = "";
  };
  [...text].forEach((ch, i) => {
    const isBold = marked.has(i);
    if (isBold !== bold) {
      flush(i);
      bold = isBold;
    }
    run += ch;
  });
  flush(text.length);
  return <>{parts}</>;
}

function statusWord(row: ChatRow): string {
  const mark = chatMark(row);
  if (mark === "needs_action") return "waiting for you";
  if (mark === "running" || mark === "starting") return "working";
  if (mark === "unread") return "unread";
  return "";
}

type GoTo = { value: string; label: string; hint?: string; run: () => void };

export function ChatSearch(props: ChatSearchProps) {
  const { rows, projectLabels, onOpen, onClose, onNewChatIn, onOpenOptions, onOpenUtility, onOpenUsage } = props;
  const phone = props.phoneOrTablet ?? isPhoneOrTablet;
  const narrow = useNarrow();
  const [text, setText] = useState("");
  const [selected, setSelected] = useState("");
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const before = useRef<Element | null>(typeof document === "undefined" ? null : document.activeElement);

  // Leaving without a choice gives the focus back to where it was.
  const dismiss = () => {
    onClose();
    const previous = before.current;
    if (previous instanceof HTMLElement && document.contains(previous)) previous.focus();
  };
  useBackClose(true, dismiss);

  const items = useMemo<SearchItem<ChatRow>[]>(
    () =>
      // A chat still starting is only a placeholder, with no chat behind its id to open.
      rows
        .filter((row) => row.pending !== true)
        .map((row) => ({
        row,
        title: chatTitle(row.title),
        project: projectLabel(projectLabels, row.hostId, row.workspacePath),
        lastActivityMs: row.lastActivityMs,
      })),
    [rows, projectLabels],
  );
  const { filters, textQuery, hits } = useMemo(() => filterChats(items, text), [items, text]);
  const noQuery = filters.length === 0 && textQuery === "";
  const chatHits = noQuery ? hits.slice(0, RECENT_CHATS) : hits;

  const projectHits = useMemo(() => {
    if (onNewChatIn === undefined || filters.length > 0) return [];
    const groups = new Map<string, { hostId: string; path: string; newest: number; created: number; agent: AgentInfo | null }>();
    for (const row of rows) {
      if (row.pending === true) continue;
      const key = projectKey(row.hostId, row.workspacePath);
      const group = groups.get(key);
      if (group === undefined) {
        groups.set(key, { hostId: row.hostId, path: row.workspacePath, newest: row.lastActivityMs, created: row.createdAtMs, agent: row.agent_info });
        continue;
      }
      group.newest = Math.max(group.newest, row.lastActivityMs);
      if (row.createdAtMs > group.created) {
        group.created = row.createdAtMs;
        group.agent = row.agent_info;
      }
    }
    const projectItems = [...groups.values()].map((g) => ({
      row: g,
      title: projectLabel(projectLabels, g.hostId, g.path),
      project: baseName(g.path),
      lastActivityMs: g.newest,
    }));
    const found = findChats(projectItems, textQuery);
    return textQuery === "" ? found.slice(0, EMPTY_QUERY_PROJECTS) : found;
  }, [rows, projectLabels, filters.length, textQuery, onNewChatIn]);

  const goTos = useMemo<GoTo[]>(() => {
    if (filters.length > 0) return [];
    const all: GoTo[] = [];
    if (onOpenOptions) all.push({ value: "goto:options", label: "Options", hint: shortcutHint("options", { phoneOrTablet: phone }), run: onOpenOptions });
    if (onOpenUtility) all.push({ value: "goto:worktrees", label: "Worktrees", run: () => onOpenUtility("worktrees") });
    if (onOpenUtility) all.push({ value: "goto:archived", label: "Archived", run: () => onOpenUtility("archived") });
    if (onOpenUsage) all.push({ value: "goto:usage", label: "Usage", run: onOpenUsage });
    if (onOpenUtility && !phone) {
      all.push({ value: "goto:onboarding", label: "Add a machine", run: () => onOpenUtility("onboarding") });
    }
    const needle = textQuery.toLowerCase();
    return all.filter((g) => needle === "" || g.label.toLowerCase().includes(needle));
  }, [filters.length, textQuery, onOpenOptions, onOpenUtility, onOpenUsage, phone]);

  const values = [
    ...chatHits.map((h) => `${h.row.hostId}:${h.row.sessionId}`),
    ...projectHits.map((h) => `project:${h.row.hostId}:${h.row.path}`),
    ...goTos.map((g) => g.value),
  ];
  const valuesKey = values.join("\u0000");

  // A new text selects the first item; new items keep the selection while it is still there.
  const lastText = useRef<string | null>(null);
  useLayoutEffect(() => {
    const list = valuesKey === "" ? [] : valuesKey.split("\u0000");
    if (lastText.current !== text) {
      lastText.current = text;
      setSelected(list[0] ?? "");
    } else if (!list.includes(selected)) {
      setSelected(list[0] ?? "");
    }
  }, [text, valuesKey, selected]);
  useEffect(() => {
    if (selected === "") return;
    list.current?.querySelector(`[cmdk-item][data-value="${CSS.escape(selected)}"]`)?.scrollIntoView({ block: "nearest" });
  }, [selected]);
  useEffect(() => input.current?.focus(), []);

  const choose = (run: () => void) => {
    onClose();
    run();
  };
  const toggle = (filter: ChatFilter) => {
    setText((t) => toggleFilterToken(t, filter, !parseChatQuery(t).filters.includes(filter)));
    input.current?.focus();
  };

  const empty = values.length === 0;
  return (
    <div className="fixed inset-0 z-[90]" data-keyboard-overlay="">
      <div className="absolute inset-0 bg-cx-scrim" aria-hidden="true" onClick={dismiss} />
      <Command
        label="Search chats"
        shouldFilter={false}
        value={selected}
        onValueChange={setSelected}
        role="dialog"
        aria-modal="true"
        aria-label="Search chats"
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.preventDefault();
            dismiss();
          } else if (isTabKey(event)) {
            keepFocusInside(event.currentTarget, event);
          }
        }}
        className="absolute left-1/2 flex w-[min(560px,calc(100vw-48px))] -translate-x-1/2 flex-col overflow-hidden rounded-[12px] border border-cx-card-border bg-cx-card text-cx-text shadow-cx-dialog"
        style={{
          top: narrow ? "calc(var(--cx-safe-top, 0px) + 12px)" : 120,
          maxHeight: narrow ? "calc(var(--cx-vvh) - var(--cx-safe-top, 0px) - 24px)" : "calc(var(--cx-vvh) - 160px)",
        }}
      >
        <div className="flex items-center gap-2 border-b border-cx-border-soft px-3">
          <Command.Input
            ref={input}
            value={text}
            onValueChange={setText}
            placeholder="Search chats…"
            className="h-11 min-w-0 flex-1 bg-transparent text-[14px] outline-none placeholder:text-cx-text-3"
          />
          {phone ? (
            <button type="button" className="shrink-0 text-[14px] text-cx-blue" onClick={dismiss}>
              Cancel
            </button>
          ) : (
            <kbd className="shrink-0 rounded border border-cx-border px-1 font-mono text-[11px] text-cx-text-3">esc</kbd>
          )}
        </div>
        <div className="flex items-center gap-1.5 px-3 py-1.5 text-[12px] text-cx-text-3">
          <span>Filter</span>
          {FILTERS.map((filter) => (
            <button
              key={filter}
              type="button"
              aria-pressed={filters.includes(filter)}
              className="h-6 rounded-md border border-cx-border px-2 text-cx-text-2 aria-pressed:border-cx-blue aria-pressed:bg-cx-blue-tint aria-pressed:text-cx-text"
              onKeyDown={(event) => {
                if (event.key === "Enter" || event.key === " ") event.stopPropagation();
              }}
              onClick={() => toggle(filter)}
            >
              {filter}
            </button>
          ))}
          {filters.length > 0 && (
            <button
              type="button"
              className="ml-auto text-cx-blue"
              onClick={() => {
                setText(textQuery);
                input.current?.focus();
              }}
            >
              Clear filters
            </button>
          )}
        </div>
        <Command.List ref={list} className="min-h-0 flex-1 overflow-y-auto px-1.5 pb-1.5">
          {empty && (
            <div className="px-3 py-6 text-center text-[13px] text-cx-text-3">
              {filters.length > 0 ? "No chats match these filters." : `No chats match “${text}”.`}
            </div>
          )}
          {chatHits.length > 0 && (
            <Command.Group heading={noQuery ? "Recent chats" : "Chats"}>
              {chatHits.map(({ row, titlePositions, projectPositions }) => {
                const mark = chatMark(row);
                const word = statusWord(row);
                return (
                  <Command.Item
                    key={`${row.hostId}:${row.sessionId}`}
                    value={`${row.hostId}:${row.sessionId}`}
                    onSelect={() => choose(() => onOpen(row.hostId, row.sessionId))}
                    className="flex h-9 cursor-default items-center gap-2 rounded-md px-2 text-[13px] data-[selected=true]:bg-cx-chip"
                  >
                    <span className="flex size-4 shrink-0 items-center justify-center">
                      <MarkIndicator mark={mark === "starting" ? "running" : mark === "review" ? "none" : mark} />
                    </span>
                    <span className="min-w-0 flex-1 truncate text-cx-text-2">
                      <Highlighted text={chatTitle(row.title)} positions={titlePositions} />
                    </span>
                    <span className="flex shrink-0 items-center gap-1 truncate text-[12px] text-cx-text-3">
                      <Highlighted text={projectLabel(projectLabels, row.hostId, row.workspacePath)} positions={projectPositions} />
                      <span> · </span>
                      <AgentIcon info={row.agent_info} size={12} />
                      <span>{row.agent_info?.display_name ?? "Agent"}</span>
                      {word !== "" && <span> · {word}</span>}
                    </span>
                  </Command.Item>
                );
              })}
            </Command.Group>
          )}
          {projectHits.length > 0 && (
            <Command.Group heading="Projects">
              {projectHits.map(({ row, titlePositions }) => (
                <Command.Item
                  key={`project:${row.hostId}:${row.path}`}
                  value={`project:${row.hostId}:${row.path}`}
                  onSelect={() => choose(() => onNewChatIn?.({ hostId: row.hostId, workspacePath: row.path, agent_info: row.agent }))}
                  className="flex h-9 cursor-default items-center gap-2 rounded-md px-2 text-[13px] data-[selected=true]:bg-cx-chip"
                >
                  <span className="min-w-0 flex-1 truncate text-cx-text-2">
                    New chat in <Highlighted text={projectLabel(projectLabels, row.hostId, row.path)} positions={titlePositions} />
                  </span>
                  <span className="max-w-[50%] shrink-0 truncate text-[12px] text-cx-text-3">{row.path}</span>
                </Command.Item>
              ))}
            </Command.Group>
          )}
          {goTos.length > 0 && (
            <Command.Group heading="Go to">
              {goTos.map((g) => {
                const at = textQuery === "" ? -1 : g.label.toLowerCase().indexOf(textQuery.toLowerCase());
                const positions = at < 0 ? [] : Array.from({ length: textQuery.length }, (_, i) => at + i);
                return (
                  <Command.Item
                    key={g.value}
                    value={g.value}
                    onSelect={() => choose(g.run)}
                    className="flex h-9 cursor-default items-center gap-2 rounded-md px-2 text-[13px] data-[selected=true]:bg-cx-chip"
                  >
                    <span className="min-w-0 flex-1 truncate text-cx-text-2">
                      <Highlighted text={g.label} positions={positions} />
                    </span>
                    {g.hint !== undefined && g.hint !== "" && <span className="font-mono text-[11px] text-cx-text-3">{g.hint}</span>}
                  </Command.Item>
                );
              })}
            </Command.Group>
          )}
        </Command.List>
        {!phone && (
          <div className="flex gap-4 border-t border-cx-border-soft px-3 py-1.5 text-[11.5px] text-cx-text-3">
            <span>↑↓ move</span>
            <span>⏎ open</span>
          </div>
        )}
      </Command>
    </div>
  );
}

const FOCUSABLE = 'input:not([disabled]), button:not([disabled]), [href], textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** Tab and Shift+Tab go round the palette's own controls; the page behind the scrim is out of reach. */
function keepFocusInside(dialog: HTMLElement, event: { shiftKey: boolean; preventDefault: () => void }): void {
  const stops = [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)];
  const first = stops[0];
  const last = stops.at(-1);
  if (first === undefined || last === undefined) {
    event.preventDefault();
    return;
  }
  const at = document.activeElement;
  if (event.shiftKey ? at === first || !dialog.contains(at) : at === last || !dialog.contains(at)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
}
