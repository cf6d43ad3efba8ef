// The screen phones and tablets show instead of the main window until a machine is open: sign in
// and pick one of the account's machines, approve the code a machine shows, or pair one.
//
//   <MachinesScreen screen={gate} onPaired={connectGateway} onOpenMachine={openAccountMachine} />

import { ChevronRight } from "lucide-react";
import { useRef, useState, type ReactNode } from "react";
import { openVerificationPage, useRelayAccount } from "../../model/account/hooks";
import { CodeCountdown } from "../../ui/account/SignIn";
import { errorText } from "../../platform/bridge/errors";
import type { AccountMachine } from "../../platform/bridge/types";
import { usePushToggle } from "../../features/push";
import { useSharedNow } from "../../shared/time/clocks";
import { LargeButton, LinkButton } from "../../ui/controls/Button";
import { Spinner } from "../../ui/controls/indicators";
import { Switch } from "../../ui/controls/Switch";
import { Tooltip } from "../../ui/controls/Tooltip";
import { useAccountMachines } from "../../model/machines/account";
import { ApproveCodeForm, machineDotColour, machineStatusText, machineTooltip } from "../../ui/account/addMachine";
import type { MachinesEmptyState } from "../../model/machines/emptyState";
import { PairingForm } from "../../features/pairing";
import type { SavedGateway } from "../../model/machines/savedGateways";

export type MachinesScreenProps = {
  screen: MachinesEmptyState;
  onPaired: (gateway: SavedGateway) => void;
  /** Connects the machine and waits for it; a rejection's text shows on its row. */
  onOpenMachine: (hostId: string) => Promise<unknown>;
};

const DOMAIN_KEPT = 28;

function Frame({ children, right }: { children: ReactNode; right?: ReactNode }) {
  return (
    <div className="flex h-full min-h-0 flex-col overflow-y-auto bg-cx-canvas text-cx-text">
      <div className="mx-auto flex w-full max-w-[520px] flex-col gap-5 px-5 pt-[max(24px,env(safe-area-inset-top))] pb-[max(24px,env(safe-area-inset-bottom))]">
        <header className="flex min-w-0 items-center gap-3">
          <h1 className="shrink-0 text-[22px] font-semibold">Kestrane</h1>
          {right}
        </header>
        {children}
      </div>
    </div>
  );
}

/** The address at the header's right: the name before "@" gives way first. */
export function EmailLabel({ email }: { email: string }) {
  const at = email.lastIndexOf("@");
  const local = at < 0 ? email : email.slice(0, at);
  const domain = at < 0 ? "" : email.slice(at);
  return (
    <Tooltip content={`Signed in as ${email}`}>
      <span tabIndex={0} className="ml-auto flex min-w-0 text-[13px] text-cx-text-3" data-testid="signed-in-email">
        <span className="min-w-0 truncate">{local}</span>
        <span className={domain.length - 1 > DOMAIN_KEPT ? "min-w-0 shrink-[0.01] truncate" : "shrink-0"}>{domain}</span>
      </span>
    </Tooltip>
  );
}

function PairingScreen({ onPaired, onCancel }: { onPaired: (gateway: SavedGateway) => void; onCancel?: () => void }) {
  return (
    <Frame>
      <PairingForm variant="phone" offerSignIn={false} onAdd={onPaired} onCancel={onCancel} autoFocus />
      <p className="text-[14px] text-cx-text-2">
        Run <code className="font-mono">gw p2p</code> on the machine and paste what it prints.
      </p>
    </Frame>
  );
}

function SignInScreen({ onUsePairing }: { onUsePairing: () => void }) {
  const account = useRelayAccount();
  const { status, busy } = account;
  if (status?.state === "signing_in") {
    return (
      <Frame>
        <section className="flex flex-col items-center gap-3 rounded-xl border border-cx-card-border bg-cx-card p-5 text-center">
          <h2 className="text-[15px] font-medium">Confirm this code in the browser</h2>
          <code className="font-mono text-[30px] tracking-widest select-all" data-testid="sign-in-code">
            {status.user_code}
          </code>
          <CodeCountdown atMs={status.expires_at_ms} />
          <LargeButton variant="primary" onClick={() => openVerificationPage(status)}>
            Open browser
          </LargeButton>
          <LargeButton onClick={account.cancel} disabled={busy}>
            Cancel
          </LargeButton>
        </section>
      </Frame>
    );
  }
  const reason = status?.state === "signed_out" ? (status.reason ?? null) : null;
  return (
    <Frame>
      <p className="text-[15px] text-cx-text">Sign in to reach your machines.</p>
      {reason !== null && reason !== "" && <p className="text-[13px] text-cx-text-3">{reason}</p>}
      <LargeButton variant="primary" onClick={account.signIn} disabled={busy || status === undefined}>
        {busy ? "Signing in…" : "Sign in"}
      </LargeButton>
      {!busy && account.beginError !== null && (
        <p role="alert" className="text-[13px] text-cx-red">
          {account.beginError}
        </p>
      )}
      <LinkButton className="self-start text-[14px]" onClick={onUsePairing}>
        Use a pairing string
      </LinkButton>
    </Frame>
  );
}

type RowState = { connecting: string | null; errors: Readonly<Record<string, string>> };

function MachineRow({
  machine,
  state,
  now,
  onOpen,
}: {
  machine: AccountMachine;
  state: RowState;
  now: number;
  onOpen: () => void;
}) {
  const connecting = state.connecting === machine.host_id;
  const error = state.errors[machine.host_id];
  const sub = error ?? (connecting ? "Connecting…" : machineStatusText(machine, now));
  return (
    <li>
      <Tooltip content={machineTooltip(machine)}>
        <button
          type="button"
          onClick={onOpen}
          disabled={state.connecting !== null && !connecting}
          aria-busy={connecting || undefined}
          className="flex min-h-14 w-full items-center gap-3 rounded-xl border border-cx-card-border bg-cx-card px-4 py-2 text-left disabled:opacity-60"
        >
          {connecting ? (
            <Spinner className="size-2.5" />
          ) : (
            <span aria-hidden className="inline-block size-2 shrink-0 rounded-full" style={{ background: machineDotColour(machine) }} />
          )}
          <span className="flex min-w-0 flex-1 flex-col">
            <span className="truncate text-[15px] text-cx-text">{machine.label}</span>
            {sub !== null && <span className={`text-[12.5px] ${error !== undefined ? "text-cx-red" : "text-cx-text-3"}`}>{sub}</span>}
          </span>
          <ChevronRight aria-hidden className="size-4 shrink-0 text-cx-text-3" />
        </button>
      </Tooltip>
    </li>
  );
}

function NotificationsRow({ machineIds }: { machineIds: readonly string[] }) {
  const push = usePushToggle(machineIds);
  if (!push.supported) return null;
  const text = push.feedback ?? push.hint;
  return (
    <div className="flex items-center gap-3 rounded-xl border border-cx-card-border bg-cx-card px-4 py-3">
      <div className="min-w-0 flex-1">
        <div className="text-[15px] text-cx-text">Notifications</div>
        {text !== "" && <div className="text-[12.5px] text-cx-text-3">{text}</div>}
      </div>
      <Switch on={push.on} onToggle={push.toggle} label="Notifications" disabled={push.disabled || push.busy} />
    </div>
  );
}

function MachinesList({ onOpenMachine, onUsePairing }: { onOpenMachine: MachinesScreenProps["onOpenMachine"]; onUsePairing: () => void }) {
  const account = useRelayAccount();
  const machines = useAccountMachines();
  const [rows, setRows] = useState<RowState>({ connecting: null, errors: {} });
  const [approving, setApproving] = useState(false);
  const now = useSharedNow(60_000);
  const email = account.status?.state === "signed_in" ? (account.status.user.email ?? "") : "";

  // Two quick taps arrive before the rows are drawn disabled: the ref keeps it to one machine.
  const busy = useRef(false);
  const open = (hostId: string) => {
    if (busy.current) return;
    busy.current = true;
    setRows((current) => {
      const errors = { ...current.errors };
      delete errors[hostId];
      return { connecting: hostId, errors };
    });
    onOpenMachine(hostId)
      .then(
        () => setRows((current) => ({ ...current, connecting: null })),
        (error: unknown) => setRows((current) => ({ connecting: null, errors: { ...current.errors, [hostId]: errorText(error) } })),
      )
      .finally(() => {
        busy.current = false;
      });
  };

  return (
    <Frame right={email !== "" ? <EmailLabel email={email} /> : undefined}>
      {!machines.loaded && machines.error === null ? (
        <p className="flex items-center gap-2 text-[14px] text-cx-text-3" role="status">
          <Spinner className="size-3.5" /> Loading machines
        </p>
      ) : (
        <>
          {machines.machines.length > 0 && (
            <ul className="flex flex-col gap-2" aria-label="Machines">
              {machines.machines.map((machine) => (
                <MachineRow key={machine.id} machine={machine} state={rows} now={now} onOpen={() => open(machine.host_id)} />
              ))}
            </ul>
          )}
          <NotificationsRow machineIds={machines.machines.map((m) => m.host_id)} />
          {machines.loaded && machines.machines.length === 0 && (
            <p className="text-[14px] text-cx-text-2">
              No machines yet. Sign in to Kestrane on one, or run <code className="font-mono">gw login</code> there.
            </p>
          )}
          {machines.error !== null && (
            <p role="alert" className="text-[13px] text-cx-red">
              Couldn't refresh machines: {machines.error}
            </p>
          )}
        </>
      )}
      {approving ? (
        <ApproveCodeForm variant="phone" onDone={() => setApproving(false)} onCancel={() => setApproving(false)} />
      ) : (
        <div className="flex flex-wrap gap-x-5 gap-y-2">
          <LinkButton className="text-[14px]" onClick={() => setApproving(true)}>
            Enter a code
          </LinkButton>
          <LinkButton className="text-[14px]" onClick={onUsePairing}>
            Use a pairing string
          </LinkButton>
        </div>
      )}
    </Frame>
  );
}

export function MachinesScreen({ screen, onPaired, onOpenMachine }: MachinesScreenProps) {
  const [pairing, setPairing] = useState(false);
  if (screen === "loading") return <div className="h-full bg-cx-canvas" data-testid="machines-loading" />;
  if (screen === "pairing") return <PairingScreen onPaired={onPaired} />;
  if (pairing) return <PairingScreen onPaired={onPaired} onCancel={() => setPairing(false)} />;
  if (screen === "sign-in") return <SignInScreen onUsePairing={() => setPairing(true)} />;
  return <MachinesList onOpenMachine={onOpenMachine} onUsePairing={() => setPairing(true)} />;
}
