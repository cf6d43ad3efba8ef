// The content of each step of the setup wizard: choosing a machine, connecting to it, its agents,
// and their credentials.

import { useQuery } from "@tanstack/react-query";
import { Check } from "lucide-react";
import type { ReactNode, Ref } from "react";
import { AgentSetupList, SignInBadge, SignInCard, type VozozorSetupRow } from "../../features/agents";
import { localGatewayInstallCommand } from "../../platform/bridge/commands";
import { isShellWindows } from "../../platform/bridge/platform";
import { CopyableCommand, InstallErrorView, MachineInstallForm } from "../../features/install";
import { PairingForm } from "../../features/pairing";
import type { SavedGateway } from "../../model/machines/savedGateways";
import { Button, LinkButton } from "../../ui/controls/Button";
import { Spinner } from "../../ui/controls/indicators";
import { LOCAL_HOST } from "./connect";
import type { ConnError, Conn } from "./model";

export const LOCAL_LABEL = "This machine";

function Heading({ headingRef, title, text }: { headingRef: Ref<HTMLHeadingElement>; title: string; text: ReactNode }) {
  return (
    <div className="mb-5 flex flex-col gap-1.5">
      <h2 ref={headingRef} tabIndex={-1} className="text-[20px] font-semibold text-cx-text outline-none">
        {title}
      </h2>
      <p className="text-[13px] text-cx-text-2">{text}</p>
    </div>
  );
}

function Card({ children }: { children: ReactNode }) {
  return <section className="mb-4 flex flex-col gap-3 rounded-lg border border-cx-card-border bg-cx-card p-4">{children}</section>;
}

export type ChooseStepProps = {
  headingRef: Ref<HTMLHeadingElement>;
  finishedCount: number;
  openedLater: boolean;
  offerLocal: boolean;
  localUp: boolean;
  offerSsh: boolean;
  onChoose: (hostId: string, label?: string) => void;
  connectGateway: (gateway: SavedGateway) => void;
};

function chooseWords(finishedCount: number, openedLater: boolean, offerSsh: boolean): { title: string; text: string } {
  if (finishedCount > 0)
    return { title: "Add another machine", text: "Pick the next machine for your fleet, or finish below with the ones you've set up." };
  if (openedLater)
    return {
      title: "Add a machine",
      text: offerSsh ? "Install Kestrane on another machine over SSH, or pair one that already runs it." : "Pair another machine that runs Kestrane's gateway.",
    };
  return {
    title: "Where should your agents run?",
    text: offerSsh
      ? "Choose where Kestrane runs your coding agents — this computer, or another machine: install Kestrane there over SSH, or pair one that already runs it."
      : "Kestrane runs your coding agents on this computer, inside WSL, or on another machine you pair with a code.",
  };
}

export function ChooseStep({ headingRef, finishedCount, openedLater, offerLocal, localUp, offerSsh, onChoose, connectGateway }: ChooseStepProps) {
  const words = chooseWords(finishedCount, openedLater, offerSsh);
  return (
    <>
      <Heading headingRef={headingRef} title={words.title} text={words.text} />
      {offerLocal && (
        <Card>
          <div className="flex items-center gap-3">
            <div className="min-w-0 flex-1">
              <h3 className="text-[14px] font-medium text-cx-text">{LOCAL_LABEL}</h3>
              <p className="text-[12.5px] text-cx-text-2">
                {isShellWindows
                  ? "Run agents on this computer, in your WSL Linux distro."
                  : "Run agents on this computer — the quickest way to start."}
              </p>
            </div>
            {openedLater && localUp ? (
              <span className="inline-flex items-center gap-1 text-[12.5px] text-cx-green">
                <Check aria-hidden className="size-3.5" /> Connected
              </span>
            ) : (
              <Button variant="primary" onClick={() => onChoose(LOCAL_HOST, LOCAL_LABEL)}>
                Use this machine
              </Button>
            )}
          </div>
        </Card>
      )}
      {offerSsh && (
        <Card>
          <MachineInstallForm variant="wizard" connectGateway={connectGateway} onInstalled={(gateway) => onChoose(gateway.id, gateway.label)} />
        </Card>
      )}
      <Card>
        <div className="flex flex-col gap-1">
          <h3 className="text-[14px] font-medium text-cx-text">Pair a machine</h3>
          <p className="text-[12.5px] text-cx-text-2">
            For a machine that already runs Kestrane's gateway: paste the pairing string <code className="font-mono">gw p2p</code> prints there.
            Kestrane connects through the relay.
          </p>
        </div>
        <PairingForm
          variant="options"
          onAdd={(gateway) => {
            connectGateway(gateway);
            onChoose(gateway.id, gateway.label);
          }}
        />
      </Card>
    </>
  );
}

export type ConnectStepProps = {
  headingRef: Ref<HTMLHeadingElement>;
  hostId: string;
  label: string;
  address: string;
  conn: Conn;
  error: ConnError | null;
  locked: boolean;
  onRetry: () => void;
  onChooseAnother: () => void;
};

/** The service command for this computer: the gw next to the app is not on PATH, so the shell names it by its path. */
function LocalInstallCommand() {
  const command = useQuery({ queryKey: ["local-gateway-install-command"], queryFn: localGatewayInstallCommand, staleTime: Infinity });
  const text = typeof command.data === "string" && command.data.trim() !== "" ? command.data : "gw service install";
  return <CopyableCommand text={text} />;
}

export function ConnectStep({ headingRef, hostId, label, address, conn, error, locked, onRetry, onChooseAnother }: ConnectStepProps) {
  const local = hostId === LOCAL_HOST;
  if (conn === "error") {
    return (
      <>
        <Heading
          headingRef={headingRef}
          title={`Couldn't reach ${label}`}
          text="Kestrane talks to a small agent running on each machine. Fix what's below, then retry."
        />
        <div className="flex flex-col gap-3">
          {error !== null && <InstallErrorView error={error} />}
          {local && !isShellWindows && (
            <div className="flex flex-col gap-2 text-[12.5px] text-cx-text-2">
              <p>The local agent doesn't seem to be running. Install it as a background service, then retry:</p>
              <LocalInstallCommand />
            </div>
          )}
          <div className="flex items-center gap-2">
            <Button variant="primary" onClick={onRetry}>
              Retry
            </Button>
            {!locked && <Button onClick={onChooseAnother}>Choose another machine</Button>}
          </div>
        </div>
      </>
    );
  }
  const route = local
    ? isShellWindows
      ? "This computer, inside WSL — the first setup downloads the agent"
      : "This computer"
    : `Through the relay · ${address.slice(0, 16)}…`;
  return (
    <>
      <Heading headingRef={headingRef} title={`Connecting to ${label}`} text="Reaching the Kestrane agent on the machine and checking it answers." />
      <div className="flex items-start gap-2 text-[13px]" role="status">
        <Spinner className="mt-1 size-3" />
        <div className="flex flex-col">
          <span className="text-cx-text">{conn === "idle" ? "Preparing…" : "Waiting for the agent…"}</span>
          <span className="text-[12px] text-cx-text-3">{route}</span>
        </div>
      </div>
    </>
  );
}

export type AgentsStepProps = {
  headingRef: Ref<HTMLHeadingElement>;
  hostId: string;
  label: string;
  raw: readonly unknown[] | null;
  rows: readonly VozozorSetupRow[] | undefined;
  detecting: boolean;
  error: string | null;
  onRefresh: () => void;
  /** The machine's skills, shown once its agent list loaded. */
  skills?: ReactNode;
};

export function AgentsStep({ headingRef, hostId, label, raw, rows, detecting, error, onRefresh, skills }: AgentsStepProps) {
  const installed = (rows ?? []).filter((r) => r.installed);
  const allHaveCredentials = installed.length > 0 && installed.every((r) => r.auth === "yes" && !r.undetermined);
  return (
    <>
      <Heading
        headingRef={headingRef}
        title={`Agents on ${label}`}
        text="Kestrane runs coding agents on this machine. Install any that are missing, and sign in to any that need it — the machine runs the command, and the exact command is shown while it works."
      />
      <AgentSetupList hostId={hostId} hostLabel={label} rows={raw} detecting={detecting} error={error} onRefresh={onRefresh} />
      {rows !== undefined && error === null && skills}
      {allHaveCredentials && (
        <p className="mt-4 text-[12.5px] text-cx-text-2">Every installed agent has credentials. Finish below, or install more first.</p>
      )}
    </>
  );
}

export type CredentialsStepProps = {
  headingRef: Ref<HTMLHeadingElement>;
  hostId: string;
  label: string;
  rows: readonly VozozorSetupRow[];
  detecting: boolean;
  error: string | null;
  onRefresh: () => void;
  onBack: () => void;
};

export function CredentialsStep({ headingRef, hostId, label, rows, detecting, error, onRefresh, onBack }: CredentialsStepProps) {
  const installed = rows.filter((r) => r.installed);
  if (installed.length === 0) {
    return (
      <>
        <Heading
          headingRef={headingRef}
          title={`Credentials on ${label}`}
          text={`Nothing is installed on ${label} yet, so there's nothing to sign in to. Install an agent first.`}
        />
        <Button onClick={onBack}>Back to agents</Button>
      </>
    );
  }
  const signedIn = installed.filter((r) => r.auth === "yes");
  const pending = installed.filter((r) => r.auth !== "yes");
  const all = pending.length === 0;
  return (
    <>
      <Heading
        headingRef={headingRef}
        title={all ? `${label} is signed in` : `Credentials on ${label}`}
        text={
          all
            ? "Every installed agent has a credential on the machine. If one has expired, the agent says so when a chat starts."
            : "Sign each agent in from here — paste a key for the machine to store, or start a device sign-in and follow the code it prints. Where an agent offers neither, run the command shown on the machine, then re-check."
        }
      />
      {error !== null && (
        <div className="mb-4 flex flex-col items-start gap-2">
          <pre role="alert" className="font-mono text-[12px] break-words whitespace-pre-wrap text-cx-red">
            {error}
          </pre>
          <Button size={26} disabled={detecting} onClick={onRefresh}>
            {detecting ? "Re-checking…" : "Retry"}
          </Button>
        </div>
      )}
      {signedIn.length > 0 && (
        <ul className="mb-4 flex flex-col gap-1.5" aria-label="Signed-in agents">
          {signedIn.map((row) => (
            <li key={row.vozozor} className="flex items-center gap-2 text-[13px]">
              <Check aria-hidden className="size-3.5 text-cx-green" />
              <span className="text-cx-text">{row.label}</span>
              {row.version !== null && <span className="font-mono text-[12px] text-cx-text-3">{row.version}</span>}
              <SignInBadge auth={row.auth} tooltip={row.detail || null} />
            </li>
          ))}
        </ul>
      )}
      <div className="flex flex-col gap-3">
        {pending.map((row) => (
          <SignInCard key={row.vozozor} hostId={hostId} row={row} onRecheck={onRefresh} rechecking={detecting} />
        ))}
      </div>
      <div className="mt-4 flex items-center gap-3">
        <Button onClick={onBack}>Back to agents</Button>
        {all && (
          <LinkButton disabled={detecting} onClick={onRefresh}>
            {detecting ? "Re-checking…" : "Re-check"}
          </LinkButton>
        )}
      </div>
    </>
  );
}
