// Installing the gateway on another machine over SSH: the page names the SSH host, the native
// side installs `gw` there, runs it as a service, pairs it and stores how it is reached; the page
// then saves the machine and connects it through the relay. Shown in Options (Machines) and in the
// setup wizard, with two looks. Nothing here asks for the relay account: a machine installed over
// SSH is dialled over SSH, and its pairing needs only the relay URL of Account › Server.
//
//   <MachineInstallForm variant="wizard" autoFocus connectGateway={connectGateway} onInstalled={next} />

import { unnamedMachine } from "../../platform/connection/labels";
import { useEffect, useRef, useState, type FormEvent } from "react";

import { hostInstall } from "../../platform/bridge/commands";
import { errorText, needsInteractive } from "../../platform/bridge/errors";
import { addSavedGateway, type SavedGateway } from "../../model/machines/savedGateways";
import { Button } from "../../ui/controls/Button";
import { Spinner } from "../../ui/controls/indicators";
import { toast } from "../../platform/toast";

export type InstallErrorNote = { message: string; needsInteractive: boolean };

/** The note shown for a failed install: its sentence and whether a hand-made login helps. */
export function installErrorNote(error: unknown): InstallErrorNote {
  return { message: errorText(error), needsInteractive: needsInteractive(error) };
}

/** The saved machine an install made: its label is the label typed, else the alias. */
export function installedGateway(addr: string, alias: string, label: string): SavedGateway {
  const name = label.trim() || alias.trim() || unnamedMachine(addr);
  return { id: `p2p:${addr}`, label: name, addr };
}

/** A single quote-safe `ssh` line for the user to copy. */
export function sshLine(alias: string): string {
  return /^[A-Za-z0-9._@:-]+$/.test(alias) && !alias.startsWith("-") ? `ssh ${alias}` : `ssh -- '${alias.replace(/'/g, `'\\''`)}'`;
}

const COPIED_MS = 1200;

export function CopyableCommand({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    navigator.clipboard
      ?.writeText(text)
      .then(() => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      })
      .catch(() => {});
  };
  return (
    <div className="flex items-center gap-2 rounded border border-cx-border bg-cx-bg-2 px-2 py-1">
      <code className="min-w-0 flex-1 overflow-x-auto whitespace-pre font-mono text-[12px]">{text}</code>
      <Button size={24} onClick={copy}>
        {copied ? "copied" : "copy"}
      </Button>
    </div>
  );
}

const DOWNLOAD_FAILED = /^could not download (https?:\/\/[^\s:]+(?::\d+)?)\S*: (.+)$/s;
const NO_RELAY = /give --relay-url\s*$|needs a relay/;

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

/**
 * What a failure the user can act on means, in a sentence that says where to act; null for any
 * other failure, whose own text is shown alone.
 */
export function installFailureSentence(message: string, alias: string | undefined): string | null {
  const download = DOWNLOAD_FAILED.exec(message.trim());
  if (download !== null) {
    const host = hostOf(download[1] ?? "");
    const reason = (download[2] ?? "").split(" \u2014 ")[0]?.trim().replace(/\.$/, "") ?? "";
    if (/^HTTP \d/.test(reason)) {
      return `This build’s download host, ${host}, has no gw release for the version this app installs (${reason}). Use a build whose release is published there.`;
    }
    return `This computer couldn’t fetch gw for the machine from this build’s download host, ${host} (${reason}). Installing over SSH needs that host reachable from this computer: check its network, or use a build whose download host it can reach.`;
  }
  if (NO_RELAY.test(message)) {
    const machine = alias !== undefined && alias !== "" ? alias : "The machine";
    return `${machine} is reached through a relay, and this app has no relay set. Set the relay URL in Account › Server, then install again.`;
  }
  return null;
}

export function InstallErrorView({ error, alias }: { error: InstallErrorNote; alias?: string }) {
  const sentence = installFailureSentence(error.message, alias);
  return (
    <div role="alert" className="flex flex-col gap-2 rounded border border-red-500/40 bg-red-500/10 p-2 text-[12.5px] text-red-700 dark:text-red-300">
      {sentence !== null && <p data-install-sentence>{sentence}</p>}
      <div className={`whitespace-pre-wrap break-words font-mono ${sentence !== null ? "text-[11.5px] opacity-80" : ""}`}>{error.message}</div>
      {error.needsInteractive && alias !== undefined && alias !== "" && (
        <>
          <div>
            This machine needs a one-time interactive SSH connection first (accept its host key or unlock your key). Run it once by
            hand, then retry:
          </div>
          <CopyableCommand text={sshLine(alias)} />
        </>
      )}
    </div>
  );
}

export type MachineInstallFormProps = {
  variant: "wizard" | "settings";
  autoFocus?: boolean;
  connectGateway: (gateway: SavedGateway) => void;
  onInstalled?: (gateway: SavedGateway) => void;
};

export function MachineInstallForm({ variant, autoFocus, connectGateway, onInstalled }: MachineInstallFormProps) {
  const [alias, setAlias] = useState("");
  const [label, setLabel] = useState("");
  const [installing, setInstalling] = useState<string | undefined>();
  const [failure, setFailure] = useState<{ note: InstallErrorNote; alias: string } | undefined>();
  const trimmed = alias.trim();

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (trimmed === "" || installing !== undefined) return;
    setInstalling(trimmed);
    setFailure(undefined);
    try {
      const result = await hostInstall(trimmed);
      const gateway = installedGateway(result.addr, trimmed, label);
      await addSavedGateway(gateway);
      connectGateway(gateway);
      toast(
        result.installed_binary
          ? `Installed Kestrane on ${gateway.label} and paired it`
          : `Paired ${gateway.label} (its gateway was already installed)`,
      );
      setAlias("");
      setLabel("");
      onInstalled?.(gateway);
    } catch (error) {
      setFailure({ note: installErrorNote(error), alias: trimmed });
    } finally {
      setInstalling(undefined);
    }
  };

  const busy = installing !== undefined;
  return (
    <form className="flex flex-col gap-3" onSubmit={(event) => void submit(event)}>
      {variant === "wizard" ? (
        <div className="flex flex-col gap-1">
          <h3 className="text-[14px] font-medium">Install on a machine over SSH</h3>
          <p className="text-[12.5px] text-cx-text-2">
            Kestrane installs its gateway on the machine over SSH and runs it as a service, then connects to it through the relay.
            SSH is only used for the install.
          </p>
        </div>
      ) : (
        <p className="text-[12.5px] text-cx-text-2">
          Installs Kestrane&apos;s gateway on the machine over SSH, then connects through the relay. SSH is only used for the install.
        </p>
      )}
      <label className="flex flex-col gap-1 text-[12.5px]">
        SSH alias
        <input
          className="rounded border border-cx-border bg-transparent px-2 py-1 font-mono"
          placeholder="my-box or user@host"
          value={alias}
          onChange={(event) => setAlias(event.target.value)}
          disabled={busy}
          autoFocus={autoFocus}
          spellCheck={false}
          autoCapitalize="off"
          autoCorrect="off"
          autoComplete="off"
        />
      </label>
      <label className="flex flex-col gap-1 text-[12.5px]">
        <span>
          Label <span className="text-cx-text-3">optional</span>
        </span>
        <input
          className="rounded border border-cx-border bg-transparent px-2 py-1"
          placeholder={alias !== "" ? alias : "Defaults to the alias"}
          value={label}
          onChange={(event) => setLabel(event.target.value)}
          disabled={busy}
        />
      </label>
      <div className="flex flex-wrap items-center gap-2">
        <Button type="submit" variant="primary" disabled={busy || trimmed === ""}>
          {busy && variant === "wizard" && <Spinner />}
          {busy ? `Installing on ${installing}…` : "Install and connect"}
        </Button>
        <span className={busy ? "animate-pulse text-[12px] text-cx-text-2" : "text-[12px] text-cx-text-3"}>
          {busy ? "Installing the gateway, starting its service, pairing" : "Any host from ~/.ssh/config works."}
        </span>
      </div>
      {failure !== undefined && <InstallErrorView error={failure.note} alias={failure.alias} />}
    </form>
  );
}
