// The setup wizard: a full-window screen that takes the user from no machine to a machine whose
// agents can run chats (choose, connect, agents, credentials), for one machine after another.
//
//   <SetupWizard hosts={hosts} connectGateway={connectGateway} onDone={finish} onManageHosts={openMachines} />

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import { decodeSetupRows } from "../../features/agents";
import { errorText } from "../../platform/bridge/errors";
import { isPhoneOrTablet, isShellMac, isShellWindows } from "../../platform/bridge/platform";
import type { HostRecord } from "../../platform/bridge/types";
import { machineLabel } from "../../platform/connection/labels";
import { isUp, useConnection } from "../../platform/connection/store";
import { refreshAgentQueries, vozozorStatusQuery } from "../../platform/gateway/queries";
import { installErrorNote } from "../../features/install";
import { savedGateways, type SavedGateway } from "../../model/machines/savedGateways";
import { MachineSkillsSummary } from "../../features/skills";
import { Button, LinkButton } from "../../ui/controls/Button";
import { ConfirmDialog } from "../../ui/controls/ConfirmDialog";
import { useNarrow } from "../../ui/controls/media";
import { useAppVersion } from "../../model/updates/appUpdate";
import { connectMachine, LOCAL_HOST } from "./connect";
import { footerOf, initialWizardState, setupProgress, wizardReducer, wizardStep, type FinishedMachine } from "./model";
import { AgentBar, ProgressRail } from "./Rail";
import { AgentsStep, ChooseStep, ConnectStep, CredentialsStep, LOCAL_LABEL } from "./steps";

export type SetupWizardProps = {
  hosts: readonly HostRecord[];
  connectGateway: (gateway: SavedGateway) => void;
  /** Open for this machine, and keep the choice on it. */
  initialHostId?: string;
  onDone: (hostId: string) => void;
  /** Absent at first start, when there is nothing to go back to. */
  onClose?: () => void;
  onManageHosts: () => void;
};

export function SetupWizard({ hosts, connectGateway, initialHostId, onDone, onClose, onManageHosts }: SetupWizardProps) {
  const client = useQueryClient();
  const narrow = useNarrow();
  const [state, dispatch] = useReducer(wizardReducer, initialHostId ?? null, initialWizardState);
  const [lockedTo, setLockedTo] = useState<string | null>(initialHostId ?? null);
  const [finished, setFinished] = useState<FinishedMachine[]>([]);
  const [confirming, setConfirming] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const retrying = useRef(false);
  // Names given to machines added in this run, for as long as the host list does not have them yet.
  const [named, setNamed] = useState<ReadonlyMap<string, string>>(new Map());
  const appVersion = useAppVersion();
  const versionRef = useRef(appVersion);
  useEffect(() => {
    versionRef.current = appVersion;
  }, [appVersion]);
  const localUp = isUp(useConnection(LOCAL_HOST));

  const hostId = state.hostId;
  const locked = lockedTo !== null && hostId === lockedTo;
  const labelOf = useCallback(
    (id: string) => {
      const host = hosts.find((h) => h.id === id);
      if (host !== undefined && host.label.trim() !== "") return host.label;
      if (id === LOCAL_HOST) return LOCAL_LABEL;
      return machineLabel(named.get(id) ?? savedGateways().find((g) => g.id === id)?.label ?? "", undefined, id);
    },
    [hosts, named],
  );
  const label = hostId === null ? "" : labelOf(hostId);
  const address = hostId === null ? "" : (hosts.find((h) => h.id === hostId)?.alias ?? hostId.replace(/^p2p:/, ""));

  // Connecting, whenever the machine changes and on every retry.
  useEffect(() => {
    if (hostId === null) return;
    const retry = retrying.current;
    retrying.current = false;
    let live = true;
    dispatch({ type: "connecting", hostId });
    connectMachine(hostId, { retry, clientVersion: versionRef.current }).then(
      (gwVersion) => {
        if (live) dispatch({ type: "connected", hostId, gwVersion });
      },
      (error: unknown) => {
        if (live) dispatch({ type: "connectFailed", hostId, error: installErrorNote(error) });
      },
    );
    return () => {
      live = false;
    };
  }, [hostId, attempt]);

  const connected = hostId !== null && state.conn === "ready";
  const status = useQuery({ ...vozozorStatusQuery(hostId ?? ""), enabled: connected });
  const known = connected && status.data !== undefined;
  const raw = useMemo(() => (known ? (Array.isArray(status.data) ? status.data : []) : null), [known, status.data]);
  const rows = useMemo(() => (raw === null ? undefined : decodeSetupRows(raw)), [raw]);
  const checkError = connected && status.isError ? errorText(status.error) : null;
  const recheck = () => {
    if (hostId !== null) refreshAgentQueries(client, hostId);
  };

  const step = wizardStep(state, rows);
  const progress = setupProgress(state, rows);
  const footer = footerOf({ state, step, label, rows, finished });

  // Every step change starts at the top and, after the first, takes the focus to its heading.
  const content = useRef<HTMLDivElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const firstStep = useRef(true);
  useLayoutEffect(() => {
    content.current?.scrollTo?.({ top: 0 });
    if (firstStep.current) {
      firstStep.current = false;
      return;
    }
    heading.current?.focus();
  }, [step]);

  const choose = (id: string | null, name?: string) => {
    if (id !== null && name !== undefined) setNamed((map) => new Map(map).set(id, name));
    retrying.current = false;
    dispatch({ type: "choose", hostId: id });
  };
  const setUpAnother = () => {
    if (hostId === null || rows === undefined) return;
    setFinished((list) => [...list.filter((m) => m.id !== hostId), { id: hostId, label, vozozores: rows }]);
    setLockedTo(null);
    choose(null);
  };
  const primary = footer.primary;
  const finishedIds = new Set(finished.map((m) => m.id));

  return (
    <div className="flex h-full min-h-0 min-w-0 flex-1 flex-col bg-cx-canvas text-cx-text" data-testid="setup-wizard">
      <header className={`cx-drag flex h-[44px] shrink-0 items-center gap-2 border-b border-cx-border-soft px-4 ${isShellMac ? "pl-[78px]" : ""}`}>
        <h1 className="text-[13px] font-semibold">Setup</h1>
        {hostId !== null && (
          <>
            <span aria-hidden className="text-cx-text-3">
              |
            </span>
            <span
              data-testid="setup-machine-dot"
              data-state={state.connError !== null ? "error" : connected ? "up" : "waiting"}
              aria-hidden
              className={`inline-block size-1.5 rounded-full ${state.connError !== null ? "bg-cx-red" : connected ? "bg-cx-green" : "bg-cx-muted"}`}
            />
            <span className="truncate text-[13px] text-cx-text-2">{label}</span>
          </>
        )}
        <div className="cx-no-drag ml-auto flex items-center gap-3">
          <LinkButton onClick={onManageHosts}>All machines</LinkButton>
          {onClose !== undefined && <LinkButton onClick={onClose}>Close</LinkButton>}
        </div>
      </header>

      <div className="flex min-h-0 flex-1">
        {!narrow && (
          <ProgressRail
            finished={finished}
            caption={hostId === null ? { finished: finished.length, openedLater: onClose !== undefined, machineExists: hosts.length > 0 } : null}
            input={{ state, step, label, locked, rows, checking: status.isFetching, checkFailed: status.isError }}
            onChooseAnother={() => choose(null)}
            onFocus={(focus) => dispatch({ type: "focus", focus })}
          />
        )}
        <div ref={content} className="min-h-0 flex-1 overflow-y-auto">
          <div className="mx-auto w-full max-w-[640px] px-6 py-8">
            {step === "choose" && (
              <ChooseStep
                headingRef={heading}
                finishedCount={finished.length}
                openedLater={onClose !== undefined}
                offerLocal={!isPhoneOrTablet && !finishedIds.has(LOCAL_HOST)}
                localUp={localUp}
                offerSsh={!isPhoneOrTablet && !isShellWindows}
                onChoose={choose}
                connectGateway={connectGateway}
              />
            )}
            {step === "connect" && hostId !== null && (
              <ConnectStep
                headingRef={heading}
                hostId={hostId}
                label={label}
                address={address}
                conn={state.conn}
                error={state.connError}
                locked={locked}
                onRetry={() => {
                  retrying.current = true;
                  setAttempt((n) => n + 1);
                }}
                onChooseAnother={() => choose(null)}
              />
            )}
            {step === "vozozores" && hostId !== null && (
              <AgentsStep
                headingRef={heading}
                hostId={hostId}
                label={label}
                raw={raw}
                rows={rows}
                detecting={status.isFetching}
                error={checkError}
                onRefresh={recheck}
                skills={
                  rows !== undefined && (
                    <div className="mt-6">
                      <MachineSkillsSummary host={{ id: hostId, label, kind: hostId === LOCAL_HOST ? "local" : "p2p" }} agents={rows} />
                    </div>
                  )
                }
              />
            )}
            {step === "credentials" && hostId !== null && rows !== undefined && (
              <CredentialsStep
                headingRef={heading}
                hostId={hostId}
                label={label}
                rows={rows}
                detecting={status.isFetching}
                error={checkError}
                onRefresh={recheck}
                onBack={() => dispatch({ type: "focus", focus: "vozozores" })}
              />
            )}
          </div>
        </div>
      </div>

      {/* On a narrow window the status takes a line of its own above the buttons. */}
      <footer className="flex min-h-16 shrink-0 flex-wrap items-center justify-end gap-x-3 gap-y-2 border-t border-cx-border-soft px-4 py-3">
        <div className="flex min-w-0 flex-1 items-center gap-3 max-sm:basis-full">
          <span className="truncate text-[12.5px] text-cx-text-2" data-testid="setup-status">
            {footer.status}
          </span>
          {footer.showBar && rows !== undefined && <AgentBar rows={rows} />}
        </div>
        {footer.finishAnyway !== null && (
          <LinkButton onClick={() => setConfirming(true)}>{footer.finishAnyway.button}</LinkButton>
        )}
        {footer.another.shown && (
          <Button disabled={!footer.another.enabled} onClick={setUpAnother}>
            Set up another machine
          </Button>
        )}
        {primary.kind === "credentials" ? (
          <Button variant="primary" onClick={() => dispatch({ type: "focus", focus: "credentials" })}>
            {primary.label}
          </Button>
        ) : (
          <Button
            variant="primary"
            disabled={!primary.enabled || primary.hostId === null}
            onClick={() => {
              if (primary.hostId !== null) onDone(primary.hostId);
            }}
          >
            {primary.label}
          </Button>
        )}
      </footer>

      {footer.finishAnyway !== null && (
        <ConfirmDialog
          open={confirming}
          onOpenChange={setConfirming}
          title={footer.finishAnyway.title}
          body={footer.finishAnyway.body}
          confirmLabel="Finish setup"
          onConfirm={() => {
            if (hostId !== null && progress.canFinish) onDone(hostId);
          }}
        />
      )}
    </div>
  );
}

export default SetupWizard;
