// The agents a machine supports, installed ones first: each with its version and sign-in state or
// its install button and progress, the sign-in card opening under a row, and the agents still
// available to install behind a toggle.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Check, ChevronRight } from "lucide-react";
import { useEffect, useState } from "react";
import { errorText } from "../../../platform/bridge/errors";
import { refreshAgentQueries, vozozorStatusQuery } from "../../../platform/gateway/queries";
import { Button, LinkButton } from "../../../ui/controls/Button";
import { Spinner } from "../../../ui/controls/indicators";
import { Tooltip } from "../../../ui/controls/Tooltip";
import { isActive, jobKey, resumeAgentJobs, startInstall, useAgentJobs, type JobEntry } from "../../../model/agents/jobs";
import { splitAgents } from "../../../model/agents/readiness";
import { DoneMark, JobFailure, JobProgressChip, Working } from "./JobViews";
import { decodeSetupRows, jobText, type VozozorSetupRow } from "../../../model/agents/setup/model";
import { SignInBadge } from "./SignInBadge";
import { SignInCard } from "./SignInCard";

export type AgentSetupListProps = {
  hostId: string;
  hostLabel: string;
  /** The machine's `vozozor.status` rows as the gateway sent them; null or undefined while none arrived yet. */
  rows: unknown;
  detecting: boolean;
  error: string | null;
  onRefresh: () => void;
};

type Jobs = Record<string, JobEntry>;

/** The list's inputs from the machine's shared agent query; `enabled` while the machine is connected. */
export function useAgentSetupInputs(hostId: string, enabled = true): Pick<AgentSetupListProps, "rows" | "detecting" | "error" | "onRefresh"> {
  const client = useQueryClient();
  const status = useQuery({ ...vozozorStatusQuery(hostId), enabled });
  return {
    rows: status.data ?? null,
    detecting: status.isFetching,
    error: status.data === undefined && status.error != null ? errorText(status.error) : null,
    onRefresh: () => refreshAgentQueries(client, hostId),
  };
}

/** Installed agents first, then the available ones (all while open, else those being installed). */
export function setupSplit(rows: readonly VozozorSetupRow[], jobs: Jobs, open: boolean) {
  return splitAgents(
    rows,
    (kind, row) => {
      const entry = jobs[jobKey(kind, row.vozozor)];
      // A failed install stays in sight with its failure; an uninstall keeps its row only while it runs.
      return kind === "install" ? entry !== undefined : isActive(entry);
    },
    open,
  );
}

export function AgentSetupList({ hostId, hostLabel, rows, detecting, error, onRefresh }: AgentSetupListProps) {
  const jobs = useAgentJobs(hostId);
  const [open, setOpen] = useState(false);
  const [signingIn, setSigningIn] = useState<ReadonlySet<string>>(new Set());
  useEffect(() => {
    void resumeAgentJobs(hostId);
  }, [hostId]);

  if (error !== null) {
    return (
      <div className="text-[12.5px]">
        <pre role="alert" className="font-mono text-[12px] break-words whitespace-pre-wrap text-cx-red">
          {error}
        </pre>
        <Button size={26} className="mt-2" onClick={onRefresh}>
          Retry
        </Button>
      </div>
    );
  }
  if (rows === null || rows === undefined) {
    return (
      <p className="flex items-center text-[12.5px] text-cx-text-3">
        <Spinner className="size-3" /> Checking vozozores…
      </p>
    );
  }

  const decoded = decodeSetupRows(rows);
  const split = setupSplit(decoded, jobs, open);
  const toggleSignIn = (vozozor: string) =>
    setSigningIn((current) => {
      const next = new Set(current);
      if (!next.delete(vozozor)) next.add(vozozor);
      return next;
    });
  const rowOf = (row: VozozorSetupRow) => (
    <SetupRow
      key={row.vozozor}
      hostId={hostId}
      row={row}
      jobs={jobs}
      detecting={detecting}
      onRefresh={onRefresh}
      signInOpen={signingIn.has(row.vozozor)}
      onToggleSignIn={() => toggleSignIn(row.vozozor)}
    />
  );

  return (
    <div className="text-[12.5px]">
      {split.installed.length === 0 ? (
        <p className="py-1 text-cx-text-3">No agent is installed on {hostLabel} yet — install one below to run a session.</p>
      ) : (
        <ul>{split.installed.map(rowOf)}</ul>
      )}
      <div className="mt-2 flex items-center gap-2 border-t border-cx-border-soft pt-2">
        {split.available.length > 0 && (
          <button
            type="button"
            aria-expanded={split.open}
            onClick={() => setOpen(!split.open)}
            className="inline-flex items-center gap-1 text-[12.5px] text-cx-text-2 hover:text-cx-text"
          >
            <ChevronRight aria-hidden className={`size-3.5 transition-transform ${split.open ? "rotate-90" : ""}`} />
            Available to install
            <span className="text-cx-text-3">{split.available.length}</span>
          </button>
        )}
        <LinkButton className="ml-auto" disabled={detecting} onClick={onRefresh}>
          {detecting ? "Re-checking…" : "Re-check"}
        </LinkButton>
      </div>
      {split.shown.length > 0 && <ul>{split.shown.map(rowOf)}</ul>}
    </div>
  );
}

type SetupRowProps = {
  hostId: string;
  row: VozozorSetupRow;
  jobs: Jobs;
  detecting: boolean;
  onRefresh: () => void;
  signInOpen: boolean;
  onToggleSignIn: () => void;
};

function SetupRow({ hostId, row, jobs, detecting, onRefresh, signInOpen, onToggleSignIn }: SetupRowProps) {
  const install = jobs[jobKey("install", row.vozozor)];
  const uninstall = jobs[jobKey("uninstall", row.vozozor)];
  const running = [install, uninstall].find((e) => e?.phase === "running");
  const command = running?.phase === "running" ? jobText(running.job, "command") : null;
  const canSignIn = row.installed && row.auth !== "yes";

  let trailing;
  if (isActive(uninstall)) trailing = <Working>Uninstalling…</Working>;
  else if (row.installed) {
    trailing = (
      <>
        <SignInBadge auth={row.auth} tooltip={row.detail || null} />
        {canSignIn && (
          <Button size={24} aria-expanded={signInOpen} onClick={onToggleSignIn}>
            {signInOpen ? "Hide" : "Sign in"}
          </Button>
        )}
      </>
    );
  } else if (isActive(install)) trailing = <JobProgressChip kind="install" entry={install} />;
  else if (install?.phase === "done") trailing = <DoneMark>Installed</DoneMark>;
  else if (row.undetermined) {
    const button = (
      <Button size={24} disabled={detecting} onClick={onRefresh}>
        {detecting ? "Re-checking…" : "Couldn't detect — Re-check"}
      </Button>
    );
    trailing = row.detail !== "" ? <Tooltip content={row.detail} disabled={detecting}>{button}</Tooltip> : button;
  } else {
    trailing = (
      <Button size={24} variant="primary" onClick={() => void startInstall(hostId, row.vozozor)}>
        Install
      </Button>
    );
  }

  return (
    <li className="py-1.5" data-testid={`setup-row-${row.vozozor}`}>
      <div className="flex min-h-7 items-center gap-2">
        <span className="flex size-4 shrink-0 items-center justify-center">
          {row.installed ? (
            <Check aria-label="installed" className="size-3.5 text-cx-green" />
          ) : isActive(install) ? (
            <Spinner className="size-3 text-cx-blue" />
          ) : null}
        </span>
        <span className="min-w-0 truncate font-semibold text-cx-text">{row.label}</span>
        {row.installed && row.version !== null && <span className="font-mono text-[11px] text-cx-text-3">{row.version}</span>}
        {!row.installed && !row.undetermined && install === undefined && <span className="text-[12px] text-cx-text-3">not installed</span>}
        <span className="ml-auto flex shrink-0 items-center gap-2">{trailing}</span>
      </div>
      {command !== null && <p className="ml-6 font-mono text-[11px] break-all text-cx-text-3">{command}</p>}
      <div className="ml-6">
        <JobFailure entry={install} noun="install" onRetry={() => void startInstall(hostId, row.vozozor)} />
      </div>
      {canSignIn && signInOpen && (
        <div className="mt-1 ml-6">
          <SignInCard hostId={hostId} row={row} onRecheck={onRefresh} rechecking={detecting} variant="inline" autoStart />
        </div>
      )}
    </li>
  );
}
