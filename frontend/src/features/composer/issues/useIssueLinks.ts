// A pasted issue page address goes in as text at once; when the issue has been fetched its token
// takes the link's place. A link that cannot be fetched, or an issue that turns out to belong to
// another repository or Linear workspace than the address named, stays plain text without a message.

import { useCallback } from "react";
import { linkPlace, replacePastedLink } from "../../../model/mentions/pastedLinks";
import type { Mention } from "../../../model/mentions/mentions";
import { useLatest } from "../../../shared/latest";
import { isPastedGithubIssue, isPastedLinearIssue, issueReference, pastedIssue, type FullIssue } from "../../../model/issues/model";
import { fetchIssue, issueScopeQuery } from "../../../model/issues/sources";
import type { QueryClient } from "@tanstack/react-query";

type Draft = { text: string; mentions: readonly Mention[]; selection: [number, number] };

export type IssueLinksOptions = {
  read: () => Draft;
  write: (text: string, mentions: Mention[], selection: [number, number]) => void;
  client: QueryClient;
  scope: { hostId: string; sessionId?: string; workspacePath?: string } | undefined;
};

/** The folder the composer works in: its scope's, else the chat's as its machine tells it. */
async function folderOf(client: QueryClient, scope: NonNullable<IssueLinksOptions["scope"]>): Promise<string | null> {
  if (scope.workspacePath) return scope.workspacePath;
  if (scope.hostId === "" || scope.sessionId === undefined) return null;
  try {
    return await client.fetchQuery(issueScopeQuery(scope.hostId, scope.sessionId));
  } catch {
    return null;
  }
}

export function useIssueLinks(options: IssueLinksOptions): (pastedText: string, selectionStart: number) => boolean {
  const latest = useLatest(options);
  return useCallback(
    (pastedText: string, selectionStart: number) => {
      const scope = latest.current.scope;
      const pasted = pastedIssue(pastedText);
      if (pasted === null || scope === undefined) return false;
      const url = pastedText.trim();
      const from = selectionStart + (pastedText.length - pastedText.trimStart().length);
      void (async () => {
        let issue: FullIssue;
        try {
          if (pasted.provider === "linear") {
            issue = await fetchIssue(scope.hostId, null, { provider: "linear", key: pasted.key });
            if (!isPastedLinearIssue(issue, url)) return;
          } else {
            const folder = await folderOf(latest.current.client, scope);
            issue = await fetchIssue(scope.hostId, folder, { provider: "github", key: `#${pasted.number}`, number: pasted.number });
            if (!isPastedGithubIssue(issue, pasted)) return;
          }
        } catch {
          return;
        }
        const now = latest.current.read();
        if (linkPlace(now.text, now.mentions, url, from) === null) return;
        const out = replacePastedLink(now.text, now.mentions, { url, from }, issueReference(issue, Date.now()), scope.hostId, now.selection);
        if (out !== null) latest.current.write(out.text, out.mentions, out.selection);
      })();
      return true;
    },
    [latest],
  );
}
