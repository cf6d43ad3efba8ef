// The "@" picker under the composer: agents to start, chats to send to or attach, and files of the
// workspace. The composer keeps the keyboard: it moves the highlight and chooses through the
// control handle this component fills on every render.

import { useQuery } from "@tanstack/react-query";
import { useEffect, useImperativeHandle, useMemo, useRef, useState, type MutableRefObject, type ReactNode } from "react";
import { errorText } from "../../../platform/bridge/errors";
import { inShell } from "../../../platform/bridge/ipc";
import { isPhoneOrTablet } from "../../../platform/bridge/platform";
import type { HostRecord } from "../../../platform/bridge/types";
import { hostLabel } from "../../../platform/connection/labels";
import { agentsListQuery, collabAgentsQuery, collabChatsQuery, collabTreeQuery, hostListQuery } from "../../../platform/gateway/queries";
import { collabTranscript, collabWhoami } from "../../../platform/gateway/request";
import { Spinner } from "../../../ui/controls/indicators";
import { Tooltip } from "../../../ui/controls/Tooltip";
import { toastError } from "../../../platform/toast";
import type { ChatReference, FileReference, Reference } from "../../../model/mentions/mentions";
import { isPathLike, subsequence, type AtQuery } from "../../../model/mentions/mentions";
import { pickerGroups, type CollabAgent, type CollabChat, type CollabTree, type PickerOption } from "../../../model/mentions/options";
import { useAllChats, useFileSearch } from "../../../model/mentions/sources";
import type { Destination } from "../../../model/drafts/content";

export type PickerControl = { move(step: 1 | -1): void; choose(): boolean };

export type AtChoice =
  | { kind: "reference"; reference: Reference }
  | { kind: "destination"; destination: Destination }
  | { kind: "attached"; reference: ChatReference; range: { start: number; end: number }; queryText: string };

export type AtPickerProps = {
  scope: { hostId: string; sessionId?: string; workspacePath?: string };
  query: AtQuery;
  /** The characters of the query range in the text. */
  queryText: string;
  controlRef: MutableRefObject<PickerControl | null>;
  onChoose: (choice: AtChoice) => void;
  /** The list's element id; option n is `${listId}-${n}`. */
  listId?: string;
  /** Told the id of the highlighted option (null for none), for the text area's active descendant. */
  onActiveChange?: (id: string | null) => void;
};

const NO_HOSTS: HostRecord[] = [];

type Row = { option: PickerOption } | { file: string; workspacePath: string };

function FileLabel({ path, query }: { path: string; query: string }) {
  const at = path.lastIndexOf("/");
  const base = at < 0 ? path : path.slice(at + 1);
  const dir = at < 0 ? "" : path.slice(0, at);
  const inBase = subsequence(base, query);
  const marks = new Set(inBase ?? []);
  const inPath = inBase === null ? new Set(subsequence(path, query) ?? []) : null;
  const mark = (text: string, offset: number, set: Set<number>) =>
    [...text].map((ch, i) =>
      set.has(offset + i) ? (
        <mark key={i} className="bg-transparent font-semibold text-cx-blue">
          {ch}
        </mark>
      ) : (
        <span key={i}>{ch}</span>
      ),
    );
  return (
    <span className="flex min-w-0 items-baseline gap-2">
      <span className="shrink-0 truncate font-mono text-[12.5px]">{inPath === null ? mark(base, 0, marks) : mark(base, at + 1, inPath)}</span>
      {dir !== "" && <span className="min-w-0 truncate font-mono text-[11.5px] text-cx-text-3">{inPath === null ? dir : mark(dir, 0, inPath)}</span>}
    </span>
  );
}

export function AtPicker({ scope, query, queryText, controlRef, onChoose, listId, onActiveChange }: AtPickerProps) {
  const host = scope.hostId;
  const session = scope.sessionId;
  const q = query.query;
  const trimmed = q.trim();
  const agentsQuery = useQuery(collabAgentsQuery(host));
  const infos = useQuery(agentsListQuery(host));
  const tree = useQuery({ ...collabTreeQuery(host, session ?? ""), enabled: session !== undefined });
  const wantChats = session !== undefined && trimmed !== "" && !isPathLike(trimmed);
  const chatsQuery = useQuery({ ...collabChatsQuery(host, session ?? "", trimmed), enabled: wantChats });
  const { data: hosts = NO_HOSTS } = useQuery({ ...hostListQuery(), enabled: inShell });
  const chats = useAllChats();
  const files = useFileSearch(scope, q, true);
  const [highlight, setHighlight] = useState(0);
  const [attaching, setAttaching] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);

  const agentNames = useMemo(() => {
    const names = new Map<string, string>();
    const agents = (infos.data?.agents ?? []) as Array<{ id?: string; display_name?: string }>;
    for (const a of Array.isArray(agents) ? agents : []) if (typeof a.id === "string") names.set(a.id, a.display_name ?? a.id);
    return names;
  }, [infos.data]);

  const groups = useMemo(
    () =>
      pickerGroups({
        query: q,
        chat: session === undefined ? null : { hostId: host, sessionId: session },
        agents: Array.isArray(agentsQuery.data) ? (agentsQuery.data as CollabAgent[]) : [],
        agentNames,
        tree: (tree.data as CollabTree | undefined) ?? null,
        chats,
        collabChats: wantChats && Array.isArray(chatsQuery.data?.chats) ? (chatsQuery.data.chats as CollabChat[]) : [],
        machineLabel: (h) => hostLabel(h, hosts),
      }),
    [q, session, host, agentsQuery.data, agentNames, tree.data, chats, wantChats, chatsQuery.data, hosts],
  );

  const rows: Row[] = useMemo(() => {
    const out: Row[] = groups.flatMap((g) => g.rows.map((option) => ({ option })));
    if (files.error === null) for (const f of files.files) out.push({ file: f.path, workspacePath: files.workspacePath ?? scope.workspacePath ?? "" });
    return out;
  }, [groups, files, scope.workspacePath]);

  // A new scope or query starts at the first row.
  useEffect(() => setHighlight(0), [host, session, q]);
  const current = rows.length === 0 ? -1 : Math.min(highlight, rows.length - 1);
  const activeId = listId === undefined || current < 0 ? null : `${listId}-${current}`;
  useEffect(() => onActiveChange?.(activeId), [onActiveChange, activeId]);
  useEffect(() => () => onActiveChange?.(null), [onActiveChange]);

  useEffect(() => {
    list.current?.querySelector('[data-highlighted="true"]')?.scrollIntoView?.({ block: "nearest" });
  }, [current]);

  const attach = async (option: PickerOption) => {
    const source = option.source;
    if (source === null || attaching !== null) return;
    const range = { start: query.start, end: query.end };
    const rangeText = queryText;
    setAttaching(option.key);
    try {
      let reader: string | null = null;
      if (session !== undefined && source.hostId !== host) {
        try {
          const handle = await collabWhoami(host, session);
          reader = typeof handle === "string" ? handle : null;
        } catch {
          reader = null;
        }
      }
      const read = await collabTranscript(source.hostId, source.sessionId, reader);
      const reference: ChatReference = {
        type: "chat_reference",
        handle: typeof read.handle === "string" ? read.handle : source.sessionId,
        session_id: typeof read.session_id === "string" ? read.session_id : source.sessionId,
        title: typeof read.title === "string" && read.title !== "" ? read.title : option.label,
        agent_id: typeof read.agent_id === "string" ? read.agent_id : (option.agentId ?? ""),
        machine_name: typeof read.machine_name === "string" ? read.machine_name : null,
        text: typeof read.text === "string" ? read.text : "",
        fetched_at_ms: Date.now(),
      };
      onChoose({ kind: "attached", reference, range, queryText: rangeText });
    } catch (error) {
      toastError(`Couldn’t read “${option.label}”: ${errorText(error)}`);
    } finally {
      setAttaching(null);
    }
  };

  const choose = (row: Row | undefined): boolean => {
    if (row === undefined) return false;
    if ("file" in row) {
      const reference: FileReference = { type: "file_reference", workspace_path: row.workspacePath, path: row.file };
      onChoose({ kind: "reference", reference });
      return true;
    }
    const { option } = row;
    if (option.disabled !== null) return true;
    if (option.destination !== null) onChoose({ kind: "destination", destination: option.destination });
    else if (option.reference !== null) onChoose({ kind: "reference", reference: option.reference });
    else void attach(option);
    return true;
  };

  useImperativeHandle(controlRef, () => ({
    move: (step) => setHighlight((h) => (rows.length === 0 ? 0 : (Math.min(h, rows.length - 1) + step + rows.length) % rows.length)),
    choose: () => choose(rows[current]),
  }));

  let index = -1;
  const rowButton = (row: Row, key: string, body: ReactNode, title?: string) => {
    index += 1;
    const mine = index;
    const button = (
      <button
        key={key}
        type="button"
        role="option"
        id={listId === undefined ? undefined : `${listId}-${mine}`}
        aria-selected={mine === current}
        data-highlighted={mine === current ? "true" : undefined}
        // The text area keeps the focus.
        onMouseDown={(event) => event.preventDefault()}
        onMouseEnter={() => setHighlight(mine)}
        onClick={() => choose(row)}
        className={`flex min-h-7 w-full min-w-0 items-center gap-2 rounded-md px-2 text-left text-[13px] ${mine === current ? "bg-cx-chip" : ""}`}
      >
        {body}
      </button>
    );
    return title === undefined ? button : (
      <Tooltip key={key} content={title}>
        {button}
      </Tooltip>
    );
  };

  const targetsShown = groups.length > 0;
  const fileRows = files.error === null ? files.files : [];
  const workspace = files.workspacePath ?? scope.workspacePath ?? null;
  return (
    <div className="flex flex-col overflow-hidden rounded-[10px] border border-cx-card-border bg-cx-card text-cx-text shadow-cx-pop">
      <div className="flex h-8 items-center gap-2 border-b border-cx-border-soft px-2.5 text-[12px] text-cx-text-3">
        <Tooltip content={workspace ?? "Workspace files"}>
          <span className="min-w-0 truncate font-mono">{workspace ?? "Workspace files"}</span>
        </Tooltip>
        {files.loading && <Spinner className="ml-auto size-3" />}
      </div>
      <div ref={list} id={listId} role="listbox" aria-label="Agents, chats and workspace files" className="max-h-[252px] overflow-y-auto p-1">
        {groups.map((group) => (
          <div key={group.id} role="group" aria-label={group.heading}>
            <div className="flex items-center gap-1 px-2 pt-1.5 pb-0.5 text-[11.5px] font-medium text-cx-text-3">
              {group.heading}
              {group.hidden > 0 && (
                <Tooltip content="Type to narrow">
                  <span className="font-normal">+{group.hidden}</span>
                </Tooltip>
              )}
            </div>
            {group.rows.map((option) =>
              rowButton(
                { option },
                option.key,
                <>
                  <span className="min-w-0 flex-1 truncate">{option.label}</span>
                  {option.detail !== null && <span className="min-w-0 shrink truncate text-[12px] text-cx-text-3">{option.detail}</span>}
                  {attaching === option.key && <Spinner className="size-3" />}
                </>,
                option.disabled ?? undefined,
              ),
            )}
          </div>
        ))}
        {targetsShown && (fileRows.length > 0 || files.error !== null) && <div className="px-2 pt-1.5 pb-0.5 text-[11.5px] font-medium text-cx-text-3">Files</div>}
        {files.error !== null ? (
          <p className="px-2 py-1 text-[12.5px] text-cx-red">{files.error}</p>
        ) : fileRows.length > 0 ? (
          fileRows.map((f) => rowButton({ file: f.path, workspacePath: workspace ?? "" }, `file:${f.path}`, <FileLabel path={f.path} query={q} />))
        ) : (
          <p className="px-2 py-1 text-[12.5px] text-cx-text-3">{files.loading ? "Searching…" : q !== "" ? `Nothing matches ${q}` : "No files here"}</p>
        )}
      </div>
      {!isPhoneOrTablet && (
        <div className="flex items-center gap-3 border-t border-cx-border-soft px-2.5 py-1 text-[11px] text-cx-text-3">
          {rows.length > 0 && (
            <>
              <span>↑↓ navigate</span>
              <span>↵ insert</span>
            </>
          )}
          <span>esc dismiss</span>
          {files.truncated && <span className="ml-auto">Keep typing to narrow</span>}
        </div>
      )}
    </div>
  );
}
