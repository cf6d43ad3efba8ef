// Slack links pasted into a composer: the paste goes ahead as text, the thread is read, and the
// link is replaced by its reference token; a read that fails leaves a problem for the card under
// the composer, which lasts as long as the link could still be replaced.

import { useCallback, useEffect, useState } from "react";
import { slackThread } from "../../../platform/bridge/commands";
import { errorText, slackError, type CodedError } from "../../../platform/bridge/errors";
import type { Mention } from "../../../model/mentions/mentions";
import { useLatest } from "../../../shared/latest";
import { linkPlace, replacePastedLink } from "../../../model/mentions/pastedLinks";
import { slackThreadLink } from "../../../model/slack/status";
import { decodeSlackThread, slackReference } from "../../../ui/slack/thread";

/** Why a pasted link did not become a reference; one per composer. */
export type SlackLinkProblem = { url: string; from: number; error: { code: string; message: string } };

export type ComposerText = { text: string; mentions: Mention[]; selection: [number, number] };

export type SlackLinksOptions = {
  /** The draft as it is now, for a reply that arrives after the user typed on. */
  read: () => ComposerText;
  write: (text: string, mentions: Mention[], selection: [number, number]) => void;
  /** The machine of the composer's mentions; "" without a scope. */
  hostId: string;
  text: string;
  mentions: readonly Mention[];
};

export type SlackLinks = {
  /** The problem to show, while its link could still be replaced. */
  problem: SlackLinkProblem | null;
  /** Handles pasted text placed at `selectionStart`; true when it was a Slack link. */
  pasted: (pastedText: string, selectionStart: number) => boolean;
  retry: () => void;
  dismiss: () => void;
};

const UNREADABLE: CodedError = { code: "other", message: "Slack's answer for this thread could not be read." };

export function useSlackLinks({ read, write, hostId, text, mentions }: SlackLinksOptions): SlackLinks {
  const [problem, setProblem] = useState<SlackLinkProblem | null>(null);
  const latest = useLatest({ read, write, hostId });

  const readThread = useCallback(
    async (url: string, from: number) => {
      let failure: CodedError = UNREADABLE;
      let thread = null;
      try {
        thread = decodeSlackThread(await slackThread(url));
      } catch (error) {
        failure = slackError(error) ?? { code: "other", message: errorText(error) };
      }
      const now = latest.current.read();
      if (thread === null) {
        if (linkPlace(now.text, now.mentions, url, from) !== null) setProblem({ url, from, error: failure });
        return;
      }
      const out = replacePastedLink(now.text, now.mentions, { url, from }, slackReference(url, thread), latest.current.hostId, now.selection);
      if (out === null) return;
      latest.current.write(out.text, out.mentions, out.selection);
      setProblem((p) => (p !== null && p.url === url ? null : p));
    },
    [latest],
  );

  const pasted = useCallback(
    (pastedText: string, selectionStart: number) => {
      const link = slackThreadLink(pastedText);
      if (link === null) return false;
      setProblem(null);
      const from = selectionStart + (pastedText.length - pastedText.trimStart().length);
      void readThread(link.url, from);
      return true;
    },
    [readThread],
  );

  const replaceable = problem !== null && linkPlace(text, mentions, problem.url, problem.from) !== null;
  useEffect(() => {
    if (problem !== null && !replaceable) setProblem(null);
  }, [problem, replaceable]);

  const retry = useCallback(() => {
    if (problem !== null) void readThread(problem.url, problem.from);
  }, [problem, readThread]);
  const dismiss = useCallback(() => setProblem(null), []);

  return { problem: replaceable ? problem : null, pasted, retry, dismiss };
}
