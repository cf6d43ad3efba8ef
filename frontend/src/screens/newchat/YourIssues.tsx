// "Your issues" under the new-chat composer: the user's first open issues from the folder's GitHub
// repository (through gh on the chosen machine) and from Linear, each with "Use", which fetches the
// issue whole and attaches it to the composer. Shown only where a source is ready.

import { useQueries, useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { isClosedState, issueAge, issueKey, issueReference, issueStateText, orderIssues, type FullIssue, type IssueSummary } from "../../model/issues/model";
import { fetchIssue, issueListQuery, issueStatusQuery, linearIssuesQuery, linearStatusQuery } from "../../model/issues/sources";
import { IssueStateIcon } from "../../ui/issueLinks/IssueStateIcon";
import { Spinner } from "../../ui/controls/indicators";
import { Tooltip } from "../../ui/controls/Tooltip";

export const YOUR_ISSUES_SHOWN = 4;

export type YourIssuesProps = {
  hostId: string;
  folder: string;
  /** GitHub issues are asked of the machine only while it is up. */
  machineUp: boolean;
  /** Puts "#" into the composer, which opens its issue picker. */
  onSearch: () => void;
  /** Attaches the fetched issue to the composer. */
  onUse: (reference: ReturnType<typeof issueReference>) => void;
  onError: (text: string | null) => void;
  now?: number;
};

/** The issues the list shows: open ones only, newest first, each once, at most four. */
export function yourIssues(github: readonly IssueSummary[], linear: readonly IssueSummary[]): IssueSummary[] {
  return orderIssues([], [...github, ...linear])
    .filter((issue) => !isClosedState(issue.state))
    .slice(0, YOUR_ISSUES_SHOWN);
}

export function YourIssues({ hostId, folder, machineUp, onSearch, onUse, onError, now }: YourIssuesProps) {
  const ghStatus = useQuery({ ...issueStatusQuery(hostId, folder), enabled: machineUp });
  const linStatus = useQuery(linearStatusQuery());
  const repo = ghStatus.data?.cli === "ready" ? ghStatus.data.repo : null;
  const githubReady = machineUp && repo !== null;
  const linearReady = linStatus.data?.connected === true;
  const [ghList, linList] = useQueries({
    queries: [
      { ...issueListQuery(hostId, folder, ""), enabled: githubReady },
      { ...linearIssuesQuery(""), enabled: linearReady },
    ],
  });
  const [fetching, setFetching] = useState<string | null>(null);

  if (!githubReady && !linearReady) return null;

  const rows = yourIssues(githubReady ? (ghList?.data ?? []) : [], linearReady ? (linList?.data ?? []) : []);
  const loading = (githubReady && ghList?.isPending === true) || (linearReady && linList?.isPending === true);
  const failure = githubReady && ghList?.error != null ? ghList.error : linearReady && linList?.error != null ? linList.error : null;
  const sources = [githubReady ? repo : null, linearReady ? "Linear" : null].filter((s): s is string => s !== null).join(" and ");
  const at = now ?? Date.now();

  const use = async (issue: IssueSummary) => {
    if (fetching !== null) return;
    setFetching(issueKey(issue));
    onError(null);
    let full: FullIssue;
    try {
      full = await fetchIssue(hostId, folder, issue);
    } catch (e) {
      onError(errorText(e));
      return;
    } finally {
      setFetching(null);
    }
    onUse(issueReference(full, Date.now()));
  };

  return (
    <section aria-label="Your issues" className="flex flex-col gap-1" data-your-issues>
      <div className="flex items-center gap-2 text-[12px]">
        <h3 className="font-medium text-cx-text-2">Your issues</h3>
        <span className="min-w-0 truncate text-cx-text-3">{sources}</span>
        <button type="button" onClick={onSearch} className="ml-auto shrink-0 text-cx-blue hover:underline">
          Search issues
        </button>
      </div>
      {failure !== null && (
        <p className="text-[12.5px] text-cx-red" data-your-issues-error>
          {errorText(failure)}
        </p>
      )}
      {rows.length === 0 ? (
        (loading || failure === null) && (
          <p className="text-[12.5px] text-cx-text-3" data-your-issues-note>
            {loading ? "Loading your issues…" : "No open issues assigned to you."}
          </p>
        )
      ) : (
        <div role="list" className="rounded-lg border border-cx-card-border">
          {rows.map((issue, index) => {
            const key = issueKey(issue);
            const state = issueStateText(issue);
            return (
              <div
                key={key}
                role="listitem"
                data-issue-row={key}
                className={`flex min-h-9 items-center gap-2 px-2 text-[13px] ${index === rows.length - 1 ? "" : "border-b border-cx-border"}`}
              >
                <IssueStateIcon provider={issue.provider} state={issue.state} />
                <span className="shrink-0 font-mono text-[12px] text-cx-text-2">{issue.key}</span>
                <Tooltip content={issue.url}>
                  <span className="min-w-0 flex-1 truncate">{issue.title}</span>
                </Tooltip>
                {state !== "" && <span className="max-w-[30%] shrink-0 truncate text-[12px] text-cx-text-3">{state}</span>}
                <span className="shrink-0 text-[12px] text-cx-text-3">{issueAge(issue.updated_at_ms, at)}</span>
                {fetching === key ? (
                  <Spinner className="size-3" label={`Fetching ${issue.key}`} />
                ) : (
                  <button
                    type="button"
                    aria-label={`Use ${issue.key} ${issue.title}`}
                    disabled={fetching !== null}
                    onClick={() => void use(issue)}
                    className="shrink-0 rounded-md border border-cx-card-border px-2 py-0.5 text-[12px] enabled:hover:bg-cx-chip disabled:opacity-50"
                  >
                    Use
                  </button>
                )}
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}
