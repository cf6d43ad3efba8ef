// The issue a chat is tied to and its live state: the link from the chat's session record decoded
// field by field, and the state read from where the issue lives (GitHub through the chat's
// machine, Linear through the key kept on this device), asked only while that source can answer.

import { queryOptions, useQuery } from "@tanstack/react-query";
import { linearIssue } from "../../platform/bridge/commands";
import { gwRequest } from "../../platform/gateway/request";
import { isObject } from "../../shared/fields";
import { linearStatusQuery } from "../../model/issues/sources";
import type { ChatIssue, LiveIssueState } from "../../ui/issueLinks";

const MINUTE = 60_000;
const MAX_FIELD = 4096;

const field = (value: unknown, limit = MAX_FIELD): string | null => (typeof value === "string" ? value.slice(0, limit) : null);

function decodePullRequest(value: unknown): ChatIssue["pr"] {
  if (!isObject(value)) return null;
  const { number } = value;
  const state = field(value.state, 64);
  const url = field(value.url);
  if (typeof number !== "number" || !Number.isSafeInteger(number) || number <= 0 || state === null || state === "" || url === null) return null;
  return { number, state: state.toLowerCase(), url };
}

/** The chat's issue link; null when the record holds none or one that names no issue. */
export function decodeChatIssue(value: unknown): ChatIssue | null {
  if (!isObject(value)) return null;
  const provider = field(value.provider, 32);
  const key = field(value.key, 200);
  if ((provider !== "github" && provider !== "linear") || key === null || key.trim() === "") return null;
  const issue: ChatIssue = { provider, key, title: field(value.title) ?? "", url: field(value.url) ?? "" };
  const pr = decodePullRequest(value.pr);
  if (pr != null) issue.pr = pr;
  return issue;
}

/** The state of an `issue.get` or `linear_issue` answer; null when it names none. */
export function decodeLiveIssueState(value: unknown): LiveIssueState | null {
  // Older gateways wrap the issue in an object of its own.
  const issue = isObject(value) && isObject(value.issue) ? value.issue : value;
  if (!isObject(issue)) return null;
  const state = field(issue.state, 64);
  if (state === null || state === "") return null;
  return { state: state.toLowerCase(), label: field(issue.state_label, 200) ?? "" };
}

/** The GitHub issue number of a key that is "#" and digits; null otherwise. */
export function githubIssueNumber(key: string): number | null {
  const match = /^#(\d{1,9})$/.exec(key);
  if (match === null) return null;
  const n = Number(match[1]);
  return n > 0 ? n : null;
}

export const liveIssueStateQuery = (hostId: string, workspacePath: string | null, issue: Pick<ChatIssue, "provider" | "key">) =>
  queryOptions({
    queryKey: ["issue.state", issue.provider, hostId, workspacePath ?? "", issue.key],
    queryFn: async (): Promise<LiveIssueState | null> => {
      if (issue.provider === "linear") return decodeLiveIssueState(await linearIssue(issue.key));
      const number = githubIssueNumber(issue.key);
      if (number === null || workspacePath === null) return null;
      return decodeLiveIssueState(await gwRequest(hostId, "issue.get", { path: workspacePath, number }));
    },
    staleTime: 5 * MINUTE,
    retry: false,
  });

const NO_ISSUE = { provider: "", key: "" };

/**
 * The live state of the chat's issue for its header and details. A GitHub issue is asked of the
 * chat's machine while it is connected (and only with the chat's folder); a Linear issue while
 * Linear is connected on this device. What was learnt stays shown while the source is away.
 */
export function useLiveIssueState(hostId: string, workspacePath: string | null, issue: ChatIssue | null, machineUp: boolean): LiveIssueState | null {
  const provider = issue?.provider ?? null;
  const linear = useQuery({ ...linearStatusQuery(), enabled: provider === "linear" });
  const askable =
    issue !== null &&
    ((issue.provider === "github" && githubIssueNumber(issue.key) !== null && workspacePath !== null && workspacePath !== "") || issue.provider === "linear");
  const reachable = provider === "github" ? machineUp : linear.data?.connected === true;
  const { data } = useQuery({ ...liveIssueStateQuery(hostId, workspacePath, issue ?? NO_ISSUE), enabled: askable && reachable });
  return askable ? (data ?? null) : null;
}
