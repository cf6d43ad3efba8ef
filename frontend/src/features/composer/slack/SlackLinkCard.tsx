// The card under the composer for a pasted Slack link that could not be read: with Slack not
// connected it offers the user-token form, whose success reads the thread again.

import { Button } from "../../../ui/controls/Button";
import type { SlackLinkProblem } from "./useSlackLinks";
import { SlackLogo } from "../../../ui/slack/SlackLogo";
import { SlackTokenForm } from "../../../ui/slack/SlackTokenForm";

export type SlackLinkCardProps = { problem: SlackLinkProblem; onRetry: () => void; onDismiss: () => void };

export function SlackLinkCard({ problem, onRetry, onDismiss }: SlackLinkCardProps) {
  const notConnected = problem.error.code === "not_connected";
  return (
    <div role="group" aria-label="Slack link" className="mt-2 flex items-start gap-2.5 rounded-[10px] border border-cx-card-border bg-cx-card px-3 py-2.5 text-[12.5px]">
      <SlackLogo size={16} className="mt-0.5 shrink-0" />
      <div className="flex min-w-0 flex-1 flex-col gap-2">
        {notConnected ? (
          <>
            <p className="text-cx-text">Connect Slack to read this thread.</p>
            <SlackTokenForm kind="user" onConnected={onRetry} />
          </>
        ) : (
          <p className="break-words text-cx-text-2">{problem.error.message}</p>
        )}
      </div>
      <Button size={24} onClick={onDismiss}>
        Dismiss
      </Button>
    </div>
  );
}
