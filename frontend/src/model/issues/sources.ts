// Where issues come from: GitHub through `gh` on the chat's machine (gateway methods) and Linear
// through the key kept on this device (native commands). The query definitions are shared with the
// Integrations tab; every full issue fetched lands in the details store that issue chips read.

import { queryOptions, type QueryClient } from "@tanstack/react-query";
import { linearIssue, linearIssues, linearStatus } from "../../platform/bridge/commands";
import { isMethodNotFound } from "../../platform/bridge/errors";
import type { LinearStatus } from "../../platform/bridge/types";
import { gwRequest } from "../../platform/gateway/request";
import { isObject } from "../../shared/fields";
import { createStore } from "../../shared/store";
import {
  decodeFullIssue,
  decodeIssueList,
  decodeSourceStatus,
  issueKey,
  OLD_GATEWAY_STATUS,
  type FullIssue,
  type IssueProvider,
  type IssueSourceStatus,
  type IssueSummary,
} from "./model";

const MINUTE = 60_000;
export const ISSUE_LIMIT = 20;

export const issueDetailsStore = createStore<{ details: Record<string, FullIssue> }>()(() => ({ details: {} }));

function remember(issue: FullIssue): FullIssue {
  issueDetailsStore.setState((s) => ({ details: { ...s.details, [issueKey(issue)]: issue } }));
  return issue;
}

/** Fetches one issue whole and keeps it in the details store. */
export async function fetchIssue(
  hostId: string,
  path: string | null,
  { provider, key, number }: { provider: IssueProvider; key: string; number?: number },
): Promise<FullIssue> {
  if (provider === "linear") {
    const issue = decodeFullIssue(await linearIssue(key), "linear");
    if (issue === null) throw new Error(`Linear sent no issue for ${key}.`);
    return remember(issue);
  }
  const n = number ?? Number(key.replace(/^#/, ""));
  if (path === null || path === "" || !Number.isSafeInteger(n) || n <= 0) throw new Error(`Can't look up ${key} without the chat's folder.`);
  const answer = await gwRequest(hostId, "issue.get", { path, number: n });
  const issue = decodeFullIssue(isObject(answer) && isObject(answer.issue) ? answer.issue : answer, "github");
  if (issue === null) throw new Error(`The machine sent no issue for ${key}.`);
  return remember(issue);
}

export const issueStatusQuery = (hostId: string, folder: string | null = null) =>
  queryOptions({
    queryKey: ["issue.status", hostId, folder ?? ""],
    queryFn: async (): Promise<IssueSourceStatus> => {
      try {
        return decodeSourceStatus(await gwRequest(hostId, "issue.status", folder === null || folder === "" ? {} : { path: folder }));
      } catch (e) {
        if (isMethodNotFound(e)) return OLD_GATEWAY_STATUS;
        throw e;
      }
    },
    staleTime: MINUTE,
    retry: false,
  });

export function decodeLinearStatus(value: unknown): LinearStatus {
  if (!isObject(value)) return { connected: false, user_name: null, org_name: null };
  const name = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);
  return { connected: value.connected === true, user_name: name(value.user_name), org_name: name(value.org_name) };
}

export const linearStatusQuery = () =>
  queryOptions({
    queryKey: ["linear.status"],
    queryFn: async () => decodeLinearStatus(await linearStatus()),
    staleTime: Infinity,
    retry: false,
  });

export const issueListQuery = (hostId: string, folder: string, query: string) =>
  queryOptions({
    queryKey: ["issue.list", hostId, folder, query, query === ""],
    queryFn: async (): Promise<IssueSummary[]> =>
      decodeIssueList(await gwRequest(hostId, "issue.list", { path: folder, query: query === "" ? null : query, mine: query === "", limit: ISSUE_LIMIT }), "github"),
    staleTime: MINUTE,
    retry: false,
  });

export const linearIssuesQuery = (query: string) =>
  queryOptions({
    queryKey: ["linear.issues", query, query === ""],
    queryFn: async (): Promise<IssueSummary[]> => decodeIssueList(await linearIssues(query === "" ? null : query, query === "", ISSUE_LIMIT), "linear"),
    staleTime: MINUTE,
    retry: false,
  });

export const githubHitQuery = (hostId: string, folder: string, number: number) =>
  queryOptions({
    queryKey: ["issue.list", hostId, folder, "get", number],
    queryFn: () => fetchIssue(hostId, folder, { provider: "github", key: `#${number}`, number }),
    staleTime: MINUTE,
    retry: false,
  });

export const linearHitQuery = (key: string) =>
  queryOptions({
    queryKey: ["linear.issues", "get", key],
    queryFn: () => fetchIssue("", null, { provider: "linear", key }),
    staleTime: MINUTE,
    retry: false,
  });

/** The folder of a chat, learnt once while the chat is open or among those closed last (platform/gateway/chatQueries). */
export const issueScopeQuery = (hostId: string, sessionId: string) =>
  queryOptions({
    queryKey: ["issue.scope", hostId, sessionId],
    queryFn: async (): Promise<string | null> => {
      const answer = await gwRequest(hostId, "session.get", { session_id: sessionId });
      const session = isObject(answer) && isObject(answer.session) ? answer.session : answer;
      return isObject(session) && typeof session.workspace_path === "string" && session.workspace_path !== "" ? session.workspace_path : null;
    },
    staleTime: Infinity,
    gcTime: Infinity,
    retry: false,
  });

/** After Linear was connected or disconnected every picker asks its sources again. */
export function dropIssueSourceAnswers(client: QueryClient): void {
  for (const key of ["issue.status", "issue.list", "linear.status", "linear.issues"]) void client.invalidateQueries({ queryKey: [key] });
}

/** Writes a Linear answer (when it is one) into the status query, then asks every source again. */
export function linearChanged(client: QueryClient, answer: unknown): void {
  if (isObject(answer)) client.setQueryData(linearStatusQuery().queryKey, decodeLinearStatus(answer));
  dropIssueSourceAnswers(client);
}

/** Where a personal Linear API key is made. */
export const LINEAR_API_KEYS_URL = "https://linear.app/settings/account/security";
