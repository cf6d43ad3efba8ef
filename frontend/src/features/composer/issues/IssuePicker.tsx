// The "#" picker of the composer: GitHub issues of the chat's folder (through gh on its machine)
// and the user's Linear issues, searched as the user types. The composer keeps the keyboard and
// drives the highlight through the control handle, as with the "@" picker.

import { useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useImperativeHandle, useState, type MutableRefObject, type ReactNode } from "react";
import { linearConnect, openUrlCommand } from "../../../platform/bridge/commands";
import { errorText, slackError } from "../../../platform/bridge/errors";
import { noHover } from "../../../platform/bridge/platform";
import type { HostRecord } from "../../../platform/bridge/types";
import { hostLabel } from "../../../platform/connection/labels";
import { hostListQuery } from "../../../platform/gateway/queries";
import { IssueStateIcon } from "../../../ui/issueLinks/IssueStateIcon";
import type { PickerControl } from "../mentions/AtPicker";
import { queueTerminalInput } from "../../../model/nav/terminalInput";
import { Button } from "../../../ui/controls/Button";
import { Spinner } from "../../../ui/controls/indicators";
import { useTokenField } from "../../../ui/controls/TokenForm";
import { Tooltip } from "../../../ui/controls/Tooltip";
import { isClosedState, issueAge, issueKey, issueStateText, orderIssues, queryLinearKey, queryNumber, type IssueSummary } from "../../../model/issues/model";
import {
  githubHitQuery,
  issueListQuery,
  issueScopeQuery,
  issueStatusQuery,
  linearHitQuery,
  linearIssuesQuery,
  LINEAR_API_KEYS_URL,
  linearChanged,
  linearStatusQuery,
} from "../../../model/issues/sources";

const NO_HOSTS: HostRecord[] = [];

const SETTLE_MS = 120;

export type IssuePickerProps = {
  /** The chat's machine; "" when the composer has none (Linear only). */
  hostId: string;
  sessionId?: string;
  workspacePath?: string;
  query: string;
  controlRef: MutableRefObject<PickerControl | null>;
  /** Chooses an issue; the picker shows a spinner on it until the promise settles. */
  onChoose: (issue: IssueSummary, folder: string | null) => Promise<void>;
  /** Gives the focus back to the composer's text. */
  onReturnFocus: () => void;
  listId?: string;
  onActiveChange?: (id: string | null) => void;
  now?: number;
};

/** The query 120 ms after its last change, at once when it becomes empty. */
function useSettled(query: string): string {
  const [settled, setSettled] = useState(query);
  useEffect(() => {
    if (query === "") {
      setSettled("");
      return;
    }
    const timer = setTimeout(() => setSettled(query), SETTLE_MS);
    return () => clearTimeout(timer);
  }, [query]);
  return query === "" ? "" : settled;
}

function Highlighted({ text, query }: { text: string; query: string }) {
  const q = query.trim().toLowerCase();
  const at = q === "" ? -1 : text.toLowerCase().indexOf(q);
  if (at < 0) return <>{text}</>;
  return (
    <>
      {text.slice(0, at)}
      <mark className="bg-transparent font-semibold text-cx-blue">{text.slice(at, at + q.length)}</mark>
      {text.slice(at + q.length)}
    </>
  );
}

export function IssuePicker(props: IssuePickerProps) {
  const { hostId, sessionId, query, controlRef, onChoose, listId, onActiveChange } = props;
  const hosts = useQuery(hostListQuery());
  const machineLabel = hostLabel(hostId, hosts.data ?? NO_HOSTS);
  const now = props.now ?? Date.now();
  const hasMachine = hostId !== "";
  const scope = useQuery({ ...issueScopeQuery(hostId, sessionId ?? ""), enabled: hasMachine && !props.workspacePath && sessionId !== undefined });
  const folder = props.workspacePath || scope.data || null;

  const ghStatus = useQuery({ ...issueStatusQuery(hostId, folder), enabled: hasMachine });
  const linStatus = useQuery(linearStatusQuery());
  const gh = ghStatus.data;
  const githubReady = gh !== undefined && gh.cli === "ready" && gh.repo !== null && folder !== null;
  const linearReady = linStatus.data?.connected === true;
  const settledSources = !(hasMachine && ghStatus.isPending) && !linStatus.isPending;

  const settled = useSettled(query.trim());
  const querySettled = settled === query.trim();
  const number = queryNumber(settled);
  const linearKey = queryLinearKey(settled);
  const [ghList, linList, ghHit, linHit] = useQueries({
    queries: [
      { ...issueListQuery(hostId, folder ?? "", settled), enabled: githubReady && querySettled },
      { ...linearIssuesQuery(settled), enabled: linearReady && querySettled },
      { ...githubHitQuery(hostId, folder ?? "", number ?? 0), enabled: githubReady && querySettled && number !== null },
      { ...linearHitQuery(linearKey ?? ""), enabled: linearReady && querySettled && linearKey !== null },
    ],
  });
  const direct = [ghHit?.data, linHit?.data].filter((i): i is NonNullable<typeof i> => i !== undefined);
  const rows = orderIssues(direct, [...(ghList?.data ?? []), ...(linList?.data ?? [])]);
  const loading = !querySettled || (githubReady && ghList?.isPending === true) || (linearReady && linList?.isPending === true);

  const [highlight, setHighlight] = useState(0);
  useEffect(() => setHighlight(0), [hostId, folder, settled]);
  const current = rows.length === 0 ? -1 : Math.min(highlight, rows.length - 1);
  const activeId = current < 0 || listId === undefined ? null : `${listId}-${current}`;
  useEffect(() => onActiveChange?.(activeId), [onActiveChange, activeId]);
  useEffect(() => () => onActiveChange?.(null), [onActiveChange]);

  const [attaching, setAttaching] = useState<string | null>(null);
  const choose = (issue: IssueSummary | undefined): boolean => {
    if (issue === undefined) return false;
    if (attaching !== null) return true;
    setAttaching(issueKey(issue));
    void onChoose(issue, folder).finally(() => setAttaching(null));
    return true;
  };
  useImperativeHandle(controlRef, () => ({
    move: (step) => setHighlight((h) => (rows.length === 0 ? 0 : (Math.min(h, rows.length - 1) + step + rows.length) % rows.length)),
    choose: () => choose(rows[current]),
  }));

  const linearRejected = isUnauthorized(linList?.error) ? linList?.error : null;
  const showLinearCard = linStatus.data !== undefined && (!linearReady || linearRejected !== null);
  const showGithubCard = gh !== undefined && gh.repo !== null && gh.cli !== "ready";
  const anyReady = githubReady || linearReady;

  let heading: ReactNode = "Issues";
  if (githubReady) heading = <><span className="font-mono">{gh.repo}</span>{linearReady ? " and Linear" : ""}</>;
  else if (linearReady) heading = "Linear";
  const side = githubReady ? `gh on ${machineLabel}` : gh?.repo !== null && gh !== undefined ? `on ${machineLabel}` : "";

  const typed = settled !== "";
  return (
    <div className="flex max-w-[560px] flex-col overflow-hidden rounded-[10px] border border-cx-card-border bg-cx-card text-cx-text shadow-cx-pop" data-issue-picker="">
      <div className="flex items-center gap-2 border-b border-cx-border-soft px-3 py-1.5 text-[12px] text-cx-text-2">
        <span className="min-w-0 truncate">{heading}</span>
        {loading && anyReady && <Spinner className="size-3" label="Searching issues" />}
        {side !== "" && <span className="ml-auto shrink-0 text-cx-text-3">{side}</span>}
      </div>
      {showGithubCard && <GithubCard hostId={hostId} machineLabel={machineLabel} cli={gh.cli} detail={gh.detail} />}
      {showLinearCard && <LinearCard rejection={linearRejected === null ? null : errorText(linearRejected)} onReturnFocus={props.onReturnFocus} />}
      {!settledSources && !anyReady && <p className="px-3 py-2 text-[12.5px] text-cx-text-3">Checking issue sources…</p>}
      {settledSources && !anyReady && !showGithubCard && !showLinearCard && (
        <p className="px-3 py-2 text-[12.5px] text-cx-text-3">{gh?.detail ?? "No issue source for this folder."}</p>
      )}
      {anyReady && (
        <div id={listId} role="listbox" aria-label="Issues" className="max-h-[280px] overflow-y-auto p-1">
          {ghList?.error != null && <p className="px-2 py-1 text-[12px] text-cx-red">GitHub: {errorText(ghList.error)}</p>}
          {linList?.error != null && linearRejected === null && <p className="px-2 py-1 text-[12px] text-cx-red">Linear: {errorText(linList.error)}</p>}
          {rows.length === 0 ? (
            <p className="px-2 py-1.5 text-[12.5px] text-cx-text-3">
              {loading ? "Searching issues…" : typed ? `No issue matches ${settled}` : "No open issues assigned to you"}
            </p>
          ) : (
            <>
              <div className="px-2 pt-1 pb-0.5 text-[11.5px] font-medium text-cx-text-3">{typed ? `Matching “${settled}”` : "Assigned to you"}</div>
              {rows.map((issue, i) => (
                <IssueRow
                  key={issueKey(issue)}
                  issue={issue}
                  id={listId === undefined ? undefined : `${listId}-${i}`}
                  highlighted={i === current}
                  attaching={attaching === issueKey(issue)}
                  query={settled}
                  now={now}
                  onHover={() => setHighlight(i)}
                  onChoose={() => choose(issue)}
                />
              ))}
            </>
          )}
        </div>
      )}
      {!noHover() && (
        <div className="flex gap-3 border-t border-cx-border-soft px-3 py-1 text-[11px] text-cx-text-3">
          {rows.length > 0 && (
            <>
              <span>↑↓ navigate</span>
              <span>↵ attach</span>
            </>
          )}
          <span>esc dismiss</span>
          <span className="ml-auto">Open issues first, yours on top</span>
        </div>
      )}
    </div>
  );
}

function isUnauthorized(error: unknown): boolean {
  return slackError(error)?.code === "unauthorized";
}

function IssueRow(props: {
  issue: IssueSummary;
  id: string | undefined;
  highlighted: boolean;
  attaching: boolean;
  query: string;
  now: number;
  onHover: () => void;
  onChoose: () => void;
}) {
  const { issue } = props;
  const closed = isClosedState(issue.state);
  const state = issueStateText(issue);
  const age = issueAge(issue.updated_at_ms, props.now);
  return (
    <Tooltip content={issue.url}>
      <button
        type="button"
        role="option"
        id={props.id}
        aria-selected={props.highlighted}
        onMouseDown={(event) => event.preventDefault()}
        onMouseEnter={props.onHover}
        onClick={props.onChoose}
        className={`flex min-h-7 w-full min-w-0 items-center gap-2 rounded-md px-2 text-left text-[13px] ${props.highlighted ? "bg-cx-chip" : ""}`}
      >
        <IssueStateIcon provider={issue.provider} state={issue.state} />
        <span className="w-14 shrink-0 truncate font-mono text-[12px] text-cx-text-2">{issue.key}</span>
        <span className={`min-w-0 flex-1 truncate ${closed ? "text-cx-text-3" : ""}`}>
          <Highlighted text={issue.title} query={props.query} />
        </span>
        {props.attaching ? (
          <Spinner className="size-3" label="Attaching" />
        ) : (
          <span className="shrink-0 text-[11.5px] text-cx-text-3">{state === "" ? age : `${state}, ${age}`}</span>
        )}
      </button>
    </Tooltip>
  );
}

function GithubCard({ hostId, machineLabel, cli, detail }: { hostId: string; machineLabel: string; cli: string; detail: string | null }) {
  const missing = cli === "missing";
  const body =
    missing && detail !== null && !detail.includes("gh") ? (
      <p>{detail}</p>
    ) : missing ? (
      <p>
        GitHub issues need <code>gh</code> on {machineLabel}.
      </p>
    ) : (
      <p>
        <code>gh</code> isn’t signed in on {machineLabel}.
      </p>
    );
  const showButton = !(missing && detail !== null && !detail.includes("gh"));
  return (
    <div className="flex flex-col gap-1.5 border-b border-cx-border-soft px-3 py-2 text-[12.5px] text-cx-text-2">
      <div className="font-medium text-cx-text">GitHub</div>
      {body}
      {showButton && (
        <div>
          <Button size={24} onMouseDown={(e) => e.preventDefault()} onClick={() => queueTerminalInput(hostId, missing ? "" : "gh auth login --web")}>
            {missing ? "Open terminal" : "Sign in"}
          </Button>
        </div>
      )}
    </div>
  );
}

function LinearCard({ rejection, onReturnFocus }: { rejection: string | null; onReturnFocus: () => void }) {
  const client = useQueryClient();
  const { field, empty, pending, error, submit, noteInput } = useTokenField({
    connect: async (trimmed) => linearChanged(client, await linearConnect(trimmed)),
    onConnected: onReturnFocus,
    failureText: (e) => slackError(e)?.message || "Linear didn’t answer. Try again.",
  });
  const shown = error ?? rejection;
  return (
    <div className="flex flex-col gap-1.5 border-b border-cx-border-soft px-3 py-2 text-[12.5px] text-cx-text-2">
      <div className="font-medium text-cx-text">Linear</div>
      <p>Paste a personal API key to see your Linear issues. It stays on this device.</p>
      <div className="flex items-center gap-2">
        <input
          aria-label="Linear API key"
          placeholder="lin_api_…"
          autoComplete="off"
          spellCheck={false}
          ref={field}
          onChange={(e) => noteInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void submit();
            } else if (e.key === "Escape") {
              e.preventDefault();
              onReturnFocus();
            }
          }}
          className="h-7 min-w-0 flex-1 rounded-md border border-cx-card-border bg-cx-card px-2 font-mono text-[12.5px] text-cx-text"
        />
        <Button size={26} disabled={empty || pending} aria-busy={pending || undefined} onClick={() => void submit()}>
          {pending ? <Spinner className="size-3" label="Connecting" /> : "Connect"}
        </Button>
      </div>
      {shown !== null ? (
        <p className="text-cx-red">{shown}</p>
      ) : (
        <button type="button" className="self-start text-cx-blue hover:underline" onClick={() => void openUrlCommand(LINEAR_API_KEYS_URL)}>
          Create a key in Linear
        </button>
      )}
    </div>
  );
}
