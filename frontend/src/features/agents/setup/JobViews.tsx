// How an agent job shows beside and under its row: a small progress chip while it runs or just
// after it is done, the failure block with its log and a retry, and the details of a running job.

import { Check } from "lucide-react";
import { LinkButton } from "../../../ui/controls/Button";
import { Spinner } from "../../../ui/controls/indicators";
import type { JobEntry } from "../../../model/agents/jobs";
import { jobText } from "../../../model/agents/setup/model";

export type JobNoun = "install" | "uninstall" | "sign-in";

const RUNNING_WORD = { install: "Installing…", uninstall: "Uninstalling…" } as const;
const DONE_WORD = { install: "Installed", uninstall: "Uninstalled" } as const;

export function DoneMark({ children }: { children: string }) {
  return (
    <span className="inline-flex items-center gap-1 text-[12px] whitespace-nowrap text-cx-green">
      <Check aria-hidden className="size-3.5" />
      {children}
    </span>
  );
}

export function Working({ children }: { children: string }) {
  return (
    <span className="inline-flex items-center gap-1.5 text-[12px] whitespace-nowrap text-cx-text-2">
      <Spinner className="size-3 text-cx-blue" />
      {children}
    </span>
  );
}

/** Done, starting or running; a failed job shows its failure block instead. */
export function JobProgressChip({ kind, entry }: { kind: "install" | "uninstall"; entry: JobEntry | undefined }) {
  if (entry?.phase === "done") return <DoneMark>{DONE_WORD[kind]}</DoneMark>;
  if (entry?.phase === "starting") return <Working>Starting…</Working>;
  if (entry?.phase === "running") return <Working>{RUNNING_WORD[kind]}</Working>;
  return null;
}

function LogText({ text }: { text: string }) {
  return (
    <pre className="mt-1 max-h-48 overflow-auto rounded-md bg-cx-console p-2 font-mono text-[11px] leading-4 break-all whitespace-pre-wrap text-cx-console-text">
      {text}
    </pre>
  );
}

function FoldedLog({ noun, text }: { noun: JobNoun; text: string }) {
  return (
    <details className="mt-1 text-[12px] text-cx-text-3">
      <summary className="cursor-pointer select-none">{noun} log</summary>
      <LogText text={text} />
    </details>
  );
}

export type JobFailureProps = {
  entry: JobEntry | undefined;
  noun: JobNoun;
  onRetry?: () => void;
  onDismiss?: () => void;
  /** A job without a command shows its log unfolded, as plain text. */
  unfoldBareLog?: boolean;
};

export function JobFailure({ entry, noun, onRetry, onDismiss, unfoldBareLog = false }: JobFailureProps) {
  if (entry?.phase !== "failed") return null;
  const command = jobText(entry.job, "command");
  const log = jobText(entry.job, "log_tail");
  return (
    <div role="alert" className="mt-1 min-w-0 text-[12px]">
      <p className="break-words text-cx-red">
        {entry.message}
        {command !== null && <span className="ml-1 font-mono text-[11px] break-all text-cx-text-3">({command})</span>}
      </p>
      {log !== null && (unfoldBareLog && command === null ? <LogText text={log} /> : <FoldedLog noun={noun} text={log} />)}
      {(onRetry !== undefined || onDismiss !== undefined) && (
        <div className="mt-1 flex gap-3">
          {onRetry !== undefined && <LinkButton onClick={onRetry}>Retry {noun}</LinkButton>}
          {onDismiss !== undefined && (
            <LinkButton muted onClick={onDismiss}>
              Dismiss
            </LinkButton>
          )}
        </div>
      )}
    </div>
  );
}

/** A running job's command and, folded, its log. */
export function RunningJobDetails({ entry, noun }: { entry: JobEntry | undefined; noun: JobNoun }) {
  if (entry?.phase !== "running") return null;
  const command = jobText(entry.job, "command");
  const log = jobText(entry.job, "log_tail");
  if (command === null && log === null) return null;
  return (
    <div className="mt-1 min-w-0">
      {command !== null && <p className="font-mono text-[11px] break-all text-cx-text-3">{command}</p>}
      {log !== null && <FoldedLog noun={noun} text={log} />}
    </div>
  );
}
