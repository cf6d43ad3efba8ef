// The Agents tab's list: every machine with its agents, each agent's version, sign-in state and how
// much of each usage window its account has used, the actions on an agent (install, uninstall, sign
// in and out, accounts, subscription), and per machine the two usage-limit settings.

import { useQueries, useQuery, useQueryClient, type QueryClient, type UseQueryResult } from "@tanstack/react-query";
import { ChevronRight, ExternalLink, MoreHorizontal } from "lucide-react";
import { useEffect, useState, type CSSProperties, type ReactNode } from "react";
import { errorText, isMethodNotFound } from "../../platform/bridge/errors";
import { openExternal } from "../../platform/bridge/links";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import type { HostRecord } from "../../platform/bridge/types";
import { locationTag, machineLabel, olderGatewayText } from "../../platform/connection/labels";
import { healthOf, isConnected, type ConnectionRecord } from "../../platform/connection/store";
import { refreshAgentQueries, usageSettingsQuery, vozozorStatusQuery, vozozorUsageQuery } from "../../platform/gateway/queries";
import * as gw from "../../platform/gateway/request";
import { useAllSessions, type HostSession } from "../../model/mentions/sources";
import type { OptionsTabProps } from "../../model/options/types";
import { isObject } from "../../shared/fields";
import { useNow } from "../../shared/time/clocks";
import { ActionMenu, type MenuItem } from "../../ui/controls/ActionMenu";
import { Button, IconButton, LinkButton } from "../../ui/controls/Button";
import { ConfirmDialog } from "../../ui/controls/ConfirmDialog";
import { ErrorBoundary, RowFailed } from "../../ui/controls/ErrorBoundary";
import { HealthDot, Spinner, UsageBar } from "../../ui/controls/indicators";
import { hasUsage, USAGE_WINDOWS, usageWindow, type UsageKey } from "../../model/attention/marks";
import { Switch } from "../../ui/controls/Switch";
import { toastError } from "../../platform/toast";
import { Tooltip } from "../../ui/controls/Tooltip";
import { AccountsPanel } from "./accounts/AccountsPanel";
import { accountsQuery, canSignOut, noFiguresText, signedInAccount, signOutWords, usePendingAccounts, type AgentAccount, type AgentAccounts } from "../../model/agents/accounts/model";
import { signOutAccount } from "../../model/agents/accounts/signOut";
import { dismissFailedJob, isActive, jobKey, resumeAgentJobs, startInstall, startUninstall, useAgentJobs, type JobEntry } from "../../model/agents/jobs";
import { agentIdOf } from "../../model/agents/readiness";
import { setupSplit } from "./setup/AgentSetupList";
import { JobFailure, JobProgressChip, RunningJobDetails, type JobNoun } from "./setup/JobViews";
import { decodeSetupRows, type VozozorSetupRow } from "../../model/agents/setup/model";
import { SignInCard } from "./setup/SignInCard";
import { actionsWidth, gridTemplate, gridWindows, machineSummary, resetText, shortVersion, type UsageRead } from "../../model/agents/usageGrid";

export type AgentsListProps = OptionsTabProps;

const CONTINUE_TIP = "Sends “continue” in a chat an account limit stopped, once the limit lifts. Each chat can cancel its own.";
const SWITCH_TIP = "Moves a limited chat to another account with room and continues. An API-key account is only offered in the chat, never switched to.";

export function AgentsList({ hosts, hostConn, connectSandbox }: AgentsListProps) {
  const now = useNow(30_000);
  const sessions = useAllSessions();
  if (hosts.length === 0) return <p className="py-2 text-[12.5px] text-cx-text-3">No machines yet.</p>;
  const ordered = [...hosts.filter((h) => isConnected(hostConn[h.id])), ...hosts.filter((h) => !isConnected(hostConn[h.id]))];
  return (
    <div className="flex flex-col gap-3">
      {ordered.map((host) => (
        // One machine that cannot be drawn leaves the others in place.
        <ErrorBoundary key={host.id} resetKey={hostConn[host.id]} fallback={<RowFailed />}>
          <MachineAgents host={host} conn={hostConn[host.id]} connect={connectSandbox} now={now} sessions={sessions} />
        </ErrorBoundary>
      ))}
    </div>
  );
}

// One machine's card.

type UsageAnswer = { usage: Record<string, unknown> | null; detail: string; checkedAtMs: number | null };

function usageAnswer(data: unknown): UsageAnswer | null {
  if (!isObject(data)) return null;
  return {
    usage: isObject(data.usage) ? data.usage : null,
    detail: typeof data.detail === "string" ? data.detail.trim() : "",
    checkedAtMs: typeof data.checked_at_ms === "number" && Number.isFinite(data.checked_at_ms) ? data.checked_at_ms : null,
  };
}

type Settings = { continue_at_reset: boolean; switch_accounts_on_limit?: boolean };

function decodeSettings(value: unknown): Settings | null {
  if (!isObject(value) || typeof value.continue_at_reset !== "boolean") return null;
  return typeof value.switch_accounts_on_limit === "boolean"
    ? { continue_at_reset: value.continue_at_reset, switch_accounts_on_limit: value.switch_accounts_on_limit }
    : { continue_at_reset: value.continue_at_reset };
}

type MachineProps = {
  host: HostRecord;
  conn: ConnectionRecord | undefined;
  connect: (hostId: string) => Promise<void>;
  now: number;
  sessions: readonly HostSession[];
};

function MachineAgents({ host, conn, connect, now, sessions }: MachineProps) {
  const client = useQueryClient();
  const connected = isConnected(conn);
  const label = machineLabel(host.label, host.kind, host.id);
  const [connecting, setConnecting] = useState(false);
  const [connectError, setConnectError] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const status = useQuery({ ...vozozorStatusQuery(host.id), enabled: connected });
  const jobs = useAgentJobs(host.id);

  useEffect(() => {
    if (connected) void resumeAgentJobs(host.id);
  }, [connected, host.id]);

  const rows = status.data === undefined ? null : decodeSetupRows(status.data);
  const split = setupSplit(rows ?? [], jobs, open);
  const installed = connected ? split.installed : [];
  const usages = useQueries({
    queries: installed.map((row) => ({ ...vozozorUsageQuery(host.id, row.vozozor), refetchOnMount: "always" as const })),
  });
  const usageOf = new Map(installed.map((row, i) => [row.vozozor, usages[i]]));
  const accountsOf = useAccountsOf(host.id, installed, jobs);
  const detecting = status.isFetching;
  const reading = usages.some((u) => u.isFetching);

  const recheck = () => {
    void client.invalidateQueries({ queryKey: ["vozozor.usage", host.id] });
    refreshAgentQueries(client, host.id);
  };
  const onConnect = async () => {
    setConnecting(true);
    setConnectError(null);
    try {
      await connect(host.id);
    } catch (error) {
      setConnectError(errorText(error));
    } finally {
      setConnecting(false);
    }
  };

  let summary: { text: string; tooltip: string | null };
  if (!connected) summary = { text: "offline · connect to see its agents", tooltip: null };
  else if (rows === null && detecting) summary = { text: "detecting agents…", tooltip: null };
  else {
    const reads: UsageRead[] = installed.map((row) => {
      const result = usageOf.get(row.vozozor);
      const answer = usageAnswer(result?.data);
      const figures = answer !== null && hasUsage(answer.usage);
      const stale = !figures ? null : result?.error != null ? errorText(result.error) : answer.detail !== "" ? answer.detail : null;
      return { label: row.label, checkedAtMs: answer?.checkedAtMs ?? null, loading: result?.isFetching === true, stale };
    });
    summary = machineSummary(installed.length, reads, now);
  }

  const header = (
    <div className="flex min-h-8 flex-wrap items-center gap-x-2">
      <HealthDot health={healthOf(conn)} />
      <span className="font-semibold text-cx-text">{label}</span>
      {locationTag(host.id, host.kind, isPhoneOrTablet) !== undefined && (
        <span className="text-[12px] text-cx-text-3">{locationTag(host.id, host.kind, isPhoneOrTablet)}</span>
      )}
      {summary.tooltip === null ? (
        <span className="text-[12px] text-cx-text-3">{summary.text}</span>
      ) : (
        <Tooltip content={<span className="whitespace-pre-line">{summary.tooltip}</span>}>
          <span tabIndex={0} className="text-[12px] text-cx-text-3">
            {summary.text}
          </span>
        </Tooltip>
      )}
      <span className="ml-auto">
        {connected ? (
          <Tooltip content="Read each agent's usage from its account again" disabled={detecting || reading}>
            <Button size={24} disabled={detecting || reading} onClick={recheck}>
              {(detecting || reading) && <Spinner className="size-3" />}
              Re-check
            </Button>
          </Tooltip>
        ) : (
          <Button size={24} disabled={connecting} onClick={() => void onConnect()}>
            {connecting ? "Connecting…" : "Connect"}
          </Button>
        )}
      </span>
    </div>
  );

  const detectError = status.error == null ? null : errorText(status.error);
  let body: ReactNode;
  if (!connected) {
    body = connectError !== null ? <p className="text-[12.5px] break-words text-cx-red">{connectError}</p> : null;
  } else if (rows === null) {
    body = detectError !== null ? <p className="text-[12.5px] break-words text-cx-red">{detectError}</p> : <p className="cx-shimmer text-[12.5px] text-cx-text-3">Detecting agents</p>;
  } else {
    body = (
      <>
        {detectError !== null && (
          <Tooltip content={detectError}>
            <p tabIndex={0} className="truncate text-[12.5px] text-cx-red">
              Couldn't re-check: {detectError}
            </p>
          </Tooltip>
        )}
        <AgentGrid
          host={host}
          label={label}
          installed={installed}
          usageOf={usageOf}
          accountsOf={accountsOf}
          jobs={jobs}
          detecting={detecting}
          onRecheck={recheck}
          now={now}
          sessions={sessions}
        />
        {installed.length > 0 && <UsageSettings hostId={host.id} />}
        {split.available.length > 0 && (
          <button
            type="button"
            aria-expanded={split.open}
            onClick={() => setOpen(!split.open)}
            className="mt-2 inline-flex items-center gap-1 text-[12.5px] text-cx-text-2 hover:text-cx-text"
          >
            <ChevronRight aria-hidden className={`size-3.5 transition-transform ${split.open ? "rotate-90" : ""}`} />
            Available to install
            <span className="text-cx-text-3">{split.available.length}</span>
          </button>
        )}
        {split.shown.length > 0 && (
          <ul>
            {split.shown.map((row) => (
              <AvailableRow key={row.vozozor} hostId={host.id} row={row} install={jobs[jobKey("install", row.vozozor)]} detecting={detecting} onRecheck={recheck} />
            ))}
          </ul>
        )}
      </>
    );
  }

  return (
    <section id={`agents-card-${host.id}`} aria-label={label} className="rounded-[10px] border border-cx-card-border bg-cx-card px-3 py-2 text-[12.5px]">
      {header}
      {body !== null && <div className="mt-1">{body}</div>}
    </section>
  );
}

/** The accounts answers of the installed agents that are not being uninstalled. */
function useAccountsOf(hostId: string, installed: readonly VozozorSetupRow[], jobs: Record<string, JobEntry>) {
  const wanted = installed.filter((row) => !isActive(jobs[jobKey("uninstall", row.vozozor)]));
  const results = useQueries({ queries: wanted.map((row) => accountsQuery(hostId, row.vozozor)) });
  return new Map(wanted.map((row, i) => [row.vozozor, results[i]?.data]));
}

// The grid of installed agents.

type GridProps = {
  host: HostRecord;
  label: string;
  installed: readonly VozozorSetupRow[];
  usageOf: Map<string, UseQueryResult<Record<string, unknown>> | undefined>;
  accountsOf: Map<string, AgentAccounts | undefined>;
  jobs: Record<string, JobEntry>;
  detecting: boolean;
  onRecheck: () => void;
  now: number;
  sessions: readonly HostSession[];
};

function AgentGrid({ host, label, installed, usageOf, accountsOf, jobs, detecting, onRecheck, now, sessions }: GridProps) {
  // The machine as named inside the sentences of its rows' dialogs and toasts.
  const midName = label === "This machine" ? "this machine" : label;
  if (installed.length === 0) {
    return <p className="py-1 text-cx-text-3">No agents installed on this machine yet — install one below to start a chat here.</p>;
  }
  const windows = gridWindows(installed.map((row) => ({ auth: row.auth, usage: usageAnswer(usageOf.get(row.vozozor)?.data)?.usage ?? null })));
  const width = actionsWidth(installed.map((row) => ({ subscription: row.subscription_url !== null, signIn: row.auth === "no", options: true })));
  const style = {
    // Without any window a row still has one column for its status text.
    "--agents-grid-sm": gridTemplate(128, Math.max(1, windows.length), width.small),
    "--agents-grid-md": gridTemplate(168, Math.max(1, windows.length), width.small),
    "--agents-grid-lg": gridTemplate(200, Math.max(1, windows.length), width.large),
  } as CSSProperties;
  const grid = "grid items-center gap-x-2 grid-cols-(--agents-grid-sm) md:grid-cols-(--agents-grid-md) lg:grid-cols-(--agents-grid-lg)";
  return (
    <div style={style} role="table" aria-label={`Agents on ${midName}`}>
      {windows.length > 0 && (
        <div role="row" className={`${grid} text-[11px] text-cx-text-3 max-sm:hidden`}>
          <span role="columnheader">Agent</span>
          {windows.map((key) => (
            <span role="columnheader" key={key}>
              {USAGE_WINDOWS.find((w) => w.key === key)?.label}
            </span>
          ))}
          {width.small > 0 && <span aria-hidden />}
        </div>
      )}
      {installed.map((row) => (
        <InstalledRow
          key={row.vozozor}
          grid={grid}
          host={host}
          machine={midName}
          row={row}
          windows={windows}
          usage={usageOf.get(row.vozozor)}
          accounts={accountsOf.get(row.vozozor)}
          jobs={jobs}
          detecting={detecting}
          onRecheck={onRecheck}
          now={now}
          chats={sessions.filter((s) => s.hostId === host.id && agentIdOf(s.session) === row.vozozor).length}
        />
      ))}
    </div>
  );
}

type RowProps = {
  grid: string;
  host: HostRecord;
  machine: string;
  row: VozozorSetupRow;
  windows: readonly UsageKey[];
  usage: UseQueryResult<Record<string, unknown>> | undefined;
  accounts: AgentAccounts | undefined;
  jobs: Record<string, JobEntry>;
  detecting: boolean;
  onRecheck: () => void;
  now: number;
  chats: number;
};

function uninstallBody(agent: string, machine: string, chats: number): string {
  const base = `This removes ${agent} from ${machine}. Its settings, sign-in and chat history stay on the machine.`;
  if (chats === 0) return base;
  return chats === 1
    ? `${base} 1 chat there runs on it and can't continue until it is installed again.`
    : `${base} ${chats} chats there run on it and can't continue until it is installed again.`;
}

function InstalledRow({ grid, host, machine, row, windows, usage, accounts, jobs, detecting, onRecheck, now, chats }: RowProps) {
  const client = useQueryClient();
  const [signInOpen, setSignInOpen] = useState(false);
  const [accountsOpen, setAccountsOpen] = useState(false);
  const [confirm, setConfirm] = useState<"uninstall" | AgentAccount | null>(null);
  const pending = usePendingAccounts(host.id, row.vozozor);
  const install = jobs[jobKey("install", row.vozozor)];
  const uninstall = jobs[jobKey("uninstall", row.vozozor)];
  const uninstalling = uninstall !== undefined && uninstall.phase !== "failed";
  const account = signedInAccount(accounts, row.auth);
  const accountPending = account === null ? undefined : pending[account.id];
  const span = { gridColumn: `span ${Math.max(1, windows.length)}` };

  let middle: ReactNode;
  if (uninstalling) {
    middle = (
      <span style={span}>
        <JobProgressChip kind="uninstall" entry={uninstall} />
      </span>
    );
  } else {
    const answer = usageAnswer(usage?.data);
    // A running account operation and a signed-out agent say so even over figures.
    if (accountPending === undefined && row.auth !== "no" && answer !== null && hasUsage(answer.usage)) {
      middle = <UsageCells usage={answer.usage} windows={windows} now={now} />;
    } else {
      middle = (
        <span style={span} className="min-w-0">
          <StatusText host={host} pending={accountPending} row={row} usage={usage} detail={answer?.detail ?? ""} />
        </span>
      );
    }
  }

  const items: MenuItem[] = [{ label: accountsOpen ? "Hide accounts" : "Accounts", onSelect: () => setAccountsOpen(!accountsOpen) }];
  if (account !== null && accounts !== undefined && canSignOut(account, accounts) && accountPending === undefined) {
    items.push({ label: "Sign out…", onSelect: () => setConfirm(account) });
  }
  if (row.auth === "unknown" && row.auth_methods.length > 0) {
    items.push({ label: signInOpen ? "Hide sign-in" : "Sign in…", onSelect: () => setSignInOpen(!signInOpen) });
  }
  if (row.can_uninstall) items.push({ label: "Uninstall…", danger: true, onSelect: () => setConfirm("uninstall") });

  const words = confirm !== null && confirm !== "uninstall" && accounts !== undefined ? signOutWords(confirm, accounts, row.label, machine) : null;
  const version = row.version === null ? null : shortVersion(row.version);

  return (
    <div role="row" data-testid={`agent-row-${row.vozozor}`} className="border-t border-cx-border-soft py-1.5 first:border-t-0">
      <div className={`${grid} max-sm:flex max-sm:flex-wrap`}>
        <span role="cell" className="flex min-w-0 items-baseline gap-1.5 max-sm:flex-1">
          <span className="truncate font-semibold text-cx-text">{row.label}</span>
          {version !== null && (
            <Tooltip content={row.version}>
              <span tabIndex={0} className="max-w-[50%] min-w-0 truncate font-mono text-[11px] text-cx-text-3">
                {version}
              </span>
            </Tooltip>
          )}
        </span>
        <span role="cell" className="contents max-sm:order-3 max-sm:flex max-sm:basis-full max-sm:gap-3">
          {middle}
        </span>
        <span role="cell" className="flex items-center justify-end gap-2.5 max-sm:order-2">
          {install?.phase === "done" && <JobProgressChip kind="install" entry={install} />}
          {row.subscription_url !== null && (
            <Tooltip content={row.subscription_url}>
              <LinkButton onClick={() => void openExternal(row.subscription_url ?? "")} className="inline-flex items-center gap-1" aria-label="Subscription">
                <span className="max-lg:hidden">Subscription</span>
                <ExternalLink aria-hidden className="size-3" />
              </LinkButton>
            </Tooltip>
          )}
          {row.auth === "no" && (
            <Button size={24} aria-expanded={signInOpen} onClick={() => setSignInOpen(!signInOpen)}>
              {signInOpen ? "Hide" : "Sign in"}
            </Button>
          )}
          <ActionMenu
            align="end"
            label={`${row.label} options`}
            items={items}
            trigger={
              <IconButton label={`${row.label} options`} variant="square" size={22}>
                <MoreHorizontal aria-hidden className="size-4" />
              </IconButton>
            }
          />
        </span>
      </div>
      {(["install", "uninstall"] as const).map((kind) => (
        <JobDetails key={kind} hostId={host.id} vozozor={row.vozozor} kind={kind} entry={jobs[jobKey(kind, row.vozozor)]} />
      ))}
      {signInOpen && (row.auth !== "yes" || row.auth_methods.length > 0) && (
        <div className="mt-1">
          <SignInCard hostId={host.id} row={row} onRecheck={onRecheck} rechecking={detecting} variant="inline" autoStart />
        </div>
      )}
      {accountsOpen && <AccountsPanel hostId={host.id} hostLabel={machine} row={row} />}
      {confirm === "uninstall" && (
        <ConfirmDialog
          open
          onOpenChange={(next) => !next && setConfirm(null)}
          title={`Uninstall ${row.label}?`}
          body={uninstallBody(row.label, machine, chats)}
          confirmLabel="Uninstall"
          danger
          onConfirm={() => {
            void startUninstall(host.id, row.vozozor);
          }}
        />
      )}
      {words !== null && confirm !== null && confirm !== "uninstall" && (
        <ConfirmDialog
          open
          onOpenChange={(next) => !next && setConfirm(null)}
          title={words.title}
          body={words.body}
          confirmLabel={words.button}
          danger
          onConfirm={() => {
            void signOutAccount({ client, host: host.id, vozozor: row.vozozor, agent: row.label, machine, account: confirm });
          }}
        />
      )}
    </div>
  );
}

function StatusText({
  host,
  pending,
  row,
  usage,
  detail,
}: {
  host: HostRecord;
  pending: string | undefined;
  row: VozozorSetupRow;
  usage: UseQueryResult<unknown> | undefined;
  detail: string;
}) {
  if (pending !== undefined) return <span className="cx-shimmer text-cx-text-3">{pending}</span>;
  if (row.auth === "no") return <span className="text-cx-text-3">Sign in to see usage</span>;
  if (usage === undefined || usage.isPending) return <span className="cx-shimmer text-cx-text-3">Checking usage…</span>;
  if (usage.error != null && isMethodNotFound(usage.error)) {
    // The gateway has no usage to give: an older remote one can be updated; this computer's cannot.
    const older = olderGatewayText(host, "read account usage");
    return <span className="break-words text-cx-text-3">{older ?? "Doesn't report usage."}</span>;
  }
  if (usage.error != null) return <span className="break-words text-cx-red">{errorText(usage.error)}</span>;
  if (detail !== "") {
    return (
      <Tooltip content={detail}>
        <span tabIndex={0} className="block truncate text-cx-text-3">
          {noFiguresText(detail)}
        </span>
      </Tooltip>
    );
  }
  return <span className="text-cx-text-3">No usage reported yet.</span>;
}

function UsageCells({ usage, windows, now }: { usage: Record<string, unknown> | null; windows: readonly UsageKey[]; now: number }) {
  return (
    <>
      {windows.map((key) => {
        const window = usageWindow(usage, key);
        if (window === undefined) return <span key={key} />;
        const reset = window.resetsAt === null ? null : resetText(window.resetsAt, now);
        const cell = (
          <span key={key} tabIndex={reset === null ? undefined : 0} data-testid={`usage-${key}`} className="flex min-w-0 items-center gap-1.5 max-sm:basis-1/3">
            {/* Wrapped under the name, the cells have no column labels above them. */}
            <span className="text-[11px] text-cx-text-3 sm:hidden">{USAGE_WINDOWS.find((w) => w.key === key)?.short}</span>
            <UsageBar pct={window.pct} fluid />
            <span className={`text-[12px] tabular-nums ${window.pct >= 90 ? "text-cx-red" : "text-cx-text-2"}`}>{Math.round(window.pct)}%</span>
            {reset !== null && <span className="text-[11px] text-cx-text-3 max-lg:hidden">{reset}</span>}
          </span>
        );
        return reset === null ? cell : (
          <Tooltip key={key} content={`resets in ${reset}`}>
            {cell}
          </Tooltip>
        );
      })}
    </>
  );
}

function JobDetails({ hostId, vozozor, kind, entry }: { hostId: string; vozozor: string; kind: "install" | "uninstall"; entry: JobEntry | undefined }) {
  const noun: JobNoun = kind;
  const retry = () => void (kind === "install" ? startInstall(hostId, vozozor) : startUninstall(hostId, vozozor));
  if (entry?.phase === "failed") {
    return <JobFailure entry={entry} noun={noun} onRetry={retry} onDismiss={() => dismissFailedJob(hostId, kind, vozozor)} unfoldBareLog />;
  }
  return <RunningJobDetails entry={entry} noun={noun} />;
}

function AvailableRow({ hostId, row, install, detecting, onRecheck }: { hostId: string; row: VozozorSetupRow; install: JobEntry | undefined; detecting: boolean; onRecheck: () => void }) {
  let action: ReactNode;
  if (isActive(install) || install?.phase === "done") action = <JobProgressChip kind="install" entry={install} />;
  else if (row.undetermined) {
    action = (
      <Button size={24} disabled={detecting} onClick={onRecheck}>
        {detecting ? "Re-checking…" : "Couldn't detect — Re-check"}
      </Button>
    );
  } else {
    action = (
      <Button size={24} variant="primary" onClick={() => void startInstall(hostId, row.vozozor)}>
        Install
      </Button>
    );
  }
  return (
    <li data-testid={`available-row-${row.vozozor}`} className="py-1">
      <div className="flex min-h-7 items-center gap-2">
        <span className="min-w-0 truncate text-cx-text">{row.label}</span>
        <span className="ml-auto">{action}</span>
      </div>
      <JobDetails hostId={hostId} vozozor={row.vozozor} kind="install" entry={install} />
    </li>
  );
}

// The usage-limit settings of a machine.

function UsageSettings({ hostId }: { hostId: string }) {
  const client = useQueryClient();
  const definition = usageSettingsQuery(hostId);
  const query = useQuery(definition);
  const settings = query.data === undefined ? null : decodeSettings(query.data);
  if (query.error != null && isMethodNotFound(query.error)) return null;
  if (settings === null && query.error == null) return null;
  const error = settings === null && query.error != null ? errorText(query.error) : null;

  const change = (patch: Partial<Settings>, params: Record<string, unknown>) => {
    if (settings === null) return;
    void changeSettings(client, hostId, definition.queryKey, patch, params);
  };

  return (
    <div className="mt-1">
      <div className="flex min-h-9 items-center gap-3 border-t border-cx-border-soft py-1.5">
        <div className="min-w-0 flex-1">
          <Tooltip content={CONTINUE_TIP}>
            <span tabIndex={0} className="text-cx-text">
              Continue chats when a usage limit resets
            </span>
          </Tooltip>
          {error !== null && <p className="text-[12px] break-words text-cx-red">{error}</p>}
        </div>
        <Switch
          label="Continue chats when a usage limit resets"
          on={settings?.continue_at_reset === true}
          disabled={settings === null}
          onToggle={(next) => change({ continue_at_reset: next }, { continue_at_reset: next })}
        />
      </div>
      {settings?.switch_accounts_on_limit !== undefined && (
        <div className="flex min-h-9 items-center gap-3 border-t border-cx-border-soft py-1.5">
          <div className="min-w-0 flex-1">
            <Tooltip content={SWITCH_TIP}>
              <span tabIndex={0} className="text-cx-text">
                Switch accounts automatically on limit
              </span>
            </Tooltip>
            <p className="text-[12px] text-cx-text-3">Never onto an API-key account</p>
          </div>
          <Switch
            label="Switch accounts automatically on limit"
            on={settings.switch_accounts_on_limit}
            onToggle={(next) =>
              change({ switch_accounts_on_limit: next }, { continue_at_reset: settings.continue_at_reset, switch_accounts_on_limit: next })
            }
          />
        </div>
      )}
    </div>
  );
}

async function changeSettings(client: QueryClient, hostId: string, key: readonly unknown[], patch: Partial<Settings>, params: Record<string, unknown>) {
  await client.cancelQueries({ queryKey: key });
  const before = decodeSettings(client.getQueryData(key));
  if (before === null) return;
  client.setQueryData(key, { ...before, ...patch });
  try {
    const answer = decodeSettings(await gw.usageSetSettings(hostId, params));
    if (answer !== null) client.setQueryData(key, answer);
    else void client.invalidateQueries({ queryKey: key });
  } catch (error) {
    // Only the switched values go back; a change the other switch made meanwhile stays.
    const reverted: Partial<Settings> = {};
    for (const name of Object.keys(patch) as Array<keyof Settings>) reverted[name] = before[name];
    const current = decodeSettings(client.getQueryData(key));
    if (current !== null) client.setQueryData(key, { ...current, ...reverted });
    toastError(`Couldn't change the setting: ${errorText(error)}`);
  }
}
