// The "Ports" section of a chat's side panel: the servers of this chat and the machine's other
// forwards, each with its local address, status and actions, and a form to forward a port by hand.

import { ChevronDown, ChevronRight, Eye, MoreHorizontal } from "lucide-react";
import { useMemo, useState, type ReactNode } from "react";
import { errorText } from "../../platform/bridge/errors";
import { openLink } from "../../platform/bridge/links";
import type { PortHolder } from "../../platform/bridge/types";
import { previewAvailable, previewTarget } from "../../model/preview/store";
import { useStore } from "../../shared/store";
import { portSettings } from "../../platform/storage/stores";
import { ActionMenu, type MenuItem } from "../../ui/controls/ActionMenu";
import { Button, IconButton, LinkButton } from "../../ui/controls/Button";
import { ConfirmDialog } from "../../ui/controls/ConfirmDialog";
import { Dot } from "../../ui/controls/indicators";
import { toast, toastError } from "../../platform/toast";
import { Tooltip } from "../../ui/controls/Tooltip";
import { copyText } from "../../platform/clipboard";
import { addressDetails, holderText, parsePort, rowsOf, rowStatus, rowUrl, type Mode, type PortRow, type PortsState, type Tone } from "./model";
import { portsRuntime, type PortsRuntime } from "./runtime";

const NO_PORTS: number[] = [];

const DOT: Record<Tone, string> = { green: "bg-cx-green", orange: "bg-cx-orange", red: "bg-cx-red", muted: "bg-cx-text-3" };
const TEXT: Record<Tone, string> = { green: "text-cx-text-3", orange: "text-cx-orange", red: "text-cx-red", muted: "text-cx-text-3" };

export type PortsView = {
  mode: Mode;
  error: string | null;
  mine: PortRow[];
  others: PortRow[];
};

/** What the section shows of one machine for one chat: reachable rows of the chat, and forwards. */
export function portsView(state: PortsState, hostId: string, sessionId: string): PortsView {
  const entry = state.hosts[hostId];
  const rows = rowsOf(state, hostId).filter((r) => r.forward !== null || (r.info?.reachable === true && r.sessionId === sessionId));
  return {
    mode: entry?.mode ?? "unavailable",
    error: entry?.error ?? null,
    mine: rows.filter((r) => r.sessionId === sessionId),
    others: rows.filter((r) => r.sessionId !== sessionId),
  };
}

/** Whether the section draws anything (else the panel offers its own "Forward a port…" link). */
export function portsSectionShown(view: PortsView, formOpen: boolean): boolean {
  if (view.mode === "unavailable") return false;
  return view.mine.length + view.others.length > 0 || formOpen || view.error !== null;
}

export function usePortsView(hostId: string, sessionId: string, runtime: PortsRuntime = portsRuntime): PortsView {
  const state = useStore(runtime.store, (s) => s);
  return useMemo(() => portsView(state, hostId, sessionId), [state, hostId, sessionId]);
}

export type PortsSectionProps = {
  hostId: string;
  sessionId: string;
  machineLabel: string;
  formOpen: boolean;
  onFormOpenChange: (open: boolean) => void;
  runtime?: PortsRuntime;
};

export function PortsSection({ hostId, sessionId, machineLabel, formOpen, onFormOpenChange, runtime = portsRuntime }: PortsSectionProps) {
  const view = usePortsView(hostId, sessionId, runtime);
  const ignored = useStore(portSettings, (s) => s.ignored[hostId] ?? NO_PORTS);
  const [othersOpen, setOthersOpen] = useState(false);
  if (!portsSectionShown(view, formOpen)) return null;
  const row = (r: PortRow, other: boolean) => (
    <PortRowView key={r.remote} row={r} mode={view.mode} other={other} userIgnored={ignored.includes(r.remote)} sessionId={sessionId} runtime={runtime} />
  );
  return (
    <section aria-label="Ports" className="border-b border-cx-border-soft px-3 py-3">
      <div className="mb-2 flex items-center">
        <h2 className="text-[12px] font-semibold tracking-wide text-cx-text-3 uppercase">Ports</h2>
        {view.mode === "forward" && !formOpen && (
          <LinkButton className="ml-auto text-[12px]" onClick={() => onFormOpenChange(true)}>
            Forward a port…
          </LinkButton>
        )}
      </div>
      {view.error !== null && (
        <p role="alert" className="mb-1 text-[12px] text-cx-red">
          {view.error}
        </p>
      )}
      {formOpen && <AddForm hostId={hostId} runtime={runtime} onClose={() => onFormOpenChange(false)} />}
      <ul className="flex flex-col">{view.mine.map((r) => row(r, false))}</ul>
      {view.mine.length === 0 && view.others.length > 0 && <p className="py-0.5 text-[12.5px] text-cx-text-3">Nothing from this chat is listening.</p>}
      {view.others.length > 0 && (
        <div className="mt-1">
          <button type="button" aria-expanded={othersOpen} onClick={() => setOthersOpen((o) => !o)} className="flex items-center gap-1 text-[12px] text-cx-text-3 hover:text-cx-text-2">
            {othersOpen ? <ChevronDown aria-hidden="true" className="size-3" /> : <ChevronRight aria-hidden="true" className="size-3" />}
            Other forwards from {machineLabel}
            <span>{view.others.length}</span>
          </button>
          {othersOpen && <ul className="flex flex-col">{view.others.map((r) => row(r, true))}</ul>}
        </div>
      )}
    </section>
  );
}

function AddForm({ hostId, runtime, onClose }: { hostId: string; runtime: PortsRuntime; onClose: () => void }) {
  const [remoteText, setRemoteText] = useState("");
  const [localText, setLocalText] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const remote = parsePort(remoteText);
  const local = localText.trim() === "" ? undefined : parsePort(localText);
  const valid = remote !== null && local !== null;
  const submit = async () => {
    if (!valid || busy) return;
    setBusy(true);
    setError(null);
    try {
      await runtime.forwardPort(hostId, remote, local);
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      className="mb-2 flex flex-col gap-1.5"
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          onClose();
        }
      }}
    >
      <div className="flex gap-2">
        <label className="flex flex-1 flex-col text-[11.5px] text-cx-text-3">
          Remote port
          <input
            autoFocus
            inputMode="numeric"
            value={remoteText}
            onChange={(e) => setRemoteText(e.target.value)}
            className="mt-0.5 h-7 rounded-md border border-cx-card-border bg-cx-card px-2 text-[12.5px] text-cx-text"
          />
        </label>
        <label className="flex flex-1 flex-col text-[11.5px] text-cx-text-3">
          Local port
          <input
            inputMode="numeric"
            value={localText}
            placeholder={remote !== null ? String(remote) : "same"}
            onChange={(e) => setLocalText(e.target.value)}
            className="mt-0.5 h-7 rounded-md border border-cx-card-border bg-cx-card px-2 text-[12.5px] text-cx-text"
          />
        </label>
      </div>
      <div className="flex justify-end gap-1.5">
        <Button size={24} onClick={onClose}>
          Cancel
        </Button>
        <Button size={24} variant="primary" type="submit" disabled={!valid || busy}>
          {busy ? "Forwarding…" : "Forward"}
        </Button>
      </div>
      {error !== null && (
        <p role="alert" className="text-[12px] text-cx-red">
          {error}
        </p>
      )}
    </form>
  );
}

type RowProps = { row: PortRow; mode: Mode; other: boolean; userIgnored: boolean; sessionId: string; runtime: PortsRuntime };

function PortRowView({ row, mode, other, userIgnored, sessionId, runtime }: RowProps) {
  const [pendingLocal, setPendingLocal] = useState<number | null>(null);
  const [forwarding, setForwarding] = useState(false);
  const [claiming, setClaiming] = useState(false);
  const [editing, setEditing] = useState(false);
  const [claim, setClaim] = useState<PortHolder | null>(null);
  const { hostId, remote, forward: f, info } = row;
  const status = rowStatus(row, mode, userIgnored);
  const url = rowUrl(row, mode);
  const busy = forwarding || claiming || pendingLocal !== null;

  const run = async (what: string, action: () => Promise<void>, done?: () => void) => {
    try {
      await action();
    } catch (e) {
      toastError(`Couldn't ${what}: ${errorText(e)}`);
    } finally {
      done?.();
    }
  };
  const forwardNow = () => {
    setForwarding(true);
    void run(`forward port ${remote}`, () => runtime.forwardPort(hostId, remote), () => setForwarding(false));
  };
  const move = (local: number) => {
    setPendingLocal(local);
    void run(`move port ${remote} to localhost:${local}`, () => runtime.moveForward(hostId, remote, local), () => setPendingLocal(null));
  };
  const open = () => {
    if (url !== null) void openLink(url).catch((e) => toastError(`Couldn't open ${url}: ${errorText(e)}`));
  };

  const items: MenuItem[] = [];
  if (url !== null) {
    items.push({ label: "Open in browser", onSelect: open });
    items.push({
      label: "Copy URL",
      onSelect: () => void copyText(url).then((ok) => (ok ? toast(`Copied ${url}`) : toastError("Couldn't copy to the clipboard"))),
    });
  }
  if (mode === "forward" && f !== null && f.swappable && f.local !== remote && f.state !== "error") {
    items.push({ label: `Use localhost:${remote}`, onSelect: () => move(remote) });
  }
  if (f !== null) items.push({ label: "Change local port…", onSelect: () => setEditing(true) });
  if (mode === "forward" && f === null && info?.reachable === true) {
    items.push({ label: row.stopped ? "Forward again" : "Forward", onSelect: forwardNow });
  }
  if (mode === "forward" && other && !userIgnored) {
    items.push({ label: "Never forward from this machine", onSelect: () => void run(`stop forwarding port ${remote}`, () => runtime.neverForward(hostId, remote)) });
  }
  if (f !== null) {
    items.push({ label: "Stop forwarding", danger: true, onSelect: () => void run(`stop forwarding port ${remote}`, () => runtime.stopForward(hostId, remote)) });
  }

  const holder = f?.blockedBy ?? f?.shadowedBy ?? null;
  const details = addressDetails(row, mode);
  const shownLocal = pendingLocal ?? f?.local ?? remote;
  const addressText = mode === "direct" ? `localhost:${remote}` : f !== null ? `localhost:${shownLocal}` : `:${remote}`;
  const addressClass = `truncate font-mono text-[12.5px] ${pendingLocal !== null ? "opacity-50" : ""}`;

  let address: ReactNode;
  if (editing && f !== null) {
    address = (
      <span className="flex items-center font-mono text-[12.5px]">
        localhost:
        <LocalPortField
          remote={remote}
          initial={f.local}
          onApply={(local) => {
            setEditing(false);
            if (local !== f.local) move(local);
          }}
          onCancel={() => setEditing(false)}
        />
      </span>
    );
  } else {
    const body = url !== null ? (
      <button type="button" onClick={open} className={`${addressClass} text-cx-text hover:underline`}>
        {addressText}
      </button>
    ) : (
      <span tabIndex={0} className={addressClass}>
        {addressText}
      </span>
    );
    address = details.length > 0 ? <Tooltip content={<span className="whitespace-pre-line">{details.join("\n")}</span>}>{body}</Tooltip> : body;
  }

  return (
    <li data-port-row={remote} data-other-chat={other ? "" : undefined} className="cx-hover-row flex min-w-0 items-center gap-1.5 py-0.5 text-[12.5px]">
      <Dot className={DOT[status.tone]} />
      {address}
      {mode === "forward" && f !== null && !editing && <span className="shrink-0 font-mono text-cx-text-3">→ :{remote}</span>}
      {status.text !== null &&
        (status.tooltip !== null ? (
          <Tooltip content={status.tooltip}>
            <span tabIndex={0} className={`min-w-0 truncate text-[12px] ${TEXT[status.tone]}`}>
              {status.text}
            </span>
          </Tooltip>
        ) : (
          <span className={`min-w-0 truncate text-[12px] ${TEXT[status.tone]}`}>{status.text}</span>
        ))}
      <span className="ml-auto flex shrink-0 items-center gap-1">
        {holder !== null ? (
          <Tooltip content={claiming ? "Claiming…" : (status.tooltip ?? "")}>
            <Button size={24} disabled={busy} onClick={() => setClaim(holder)}>
              Claim
            </Button>
          </Tooltip>
        ) : (
          mode === "forward" &&
          (f === null || f.id === "") &&
          info?.reachable === true && (
            <Button size={24} disabled={busy} onClick={forwardNow}>
              {forwarding ? "Forwarding…" : row.stopped ? "Forward again" : "Forward"}
            </Button>
          )
        )}
        {url !== null && previewAvailable && (
          <Tooltip content="Preview">
            <IconButton variant="rail" label="Preview" onClick={() => previewTarget.getState().open({ hostId, sessionId, url })}>
              <Eye aria-hidden="true" className="size-3.5" />
            </IconButton>
          </Tooltip>
        )}
        {items.length > 0 && (
          <ActionMenu
            align="end"
            label={`Port ${remote} options`}
            items={items}
            trigger={
              <IconButton variant="rail" label={`Port ${remote} options`}>
                <MoreHorizontal aria-hidden="true" className="size-3.5" />
              </IconButton>
            }
          />
        )}
      </span>
      {claim !== null && (
        <ClaimDialog
          holder={claim}
          remote={remote}
          reason={status.tooltip ?? ""}
          onClose={() => setClaim(null)}
          onConfirm={async () => {
            setClaiming(true);
            try {
              await runtime.claimPort(hostId, remote, claim);
            } catch (e) {
              toastError(`Couldn't claim localhost:${claim.port}: ${errorText(e)}`);
            } finally {
              setClaiming(false);
            }
          }}
        />
      )}
    </li>
  );
}

function LocalPortField({ remote, initial, onApply, onCancel }: { remote: number; initial: number; onApply: (local: number) => void; onCancel: () => void }) {
  const [value, setValue] = useState(String(initial));
  return (
    <input
      autoFocus
      aria-label={`Local port for ${remote}`}
      inputMode="numeric"
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onBlur={onCancel}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          onCancel();
        } else if (event.key === "Enter") {
          event.preventDefault();
          const local = parsePort(value);
          if (local === null) return;
          if (local === initial) onCancel();
          else onApply(local);
        }
      }}
      className="h-5 w-16 rounded border border-cx-card-border bg-cx-card px-1 font-mono text-[12.5px]"
    />
  );
}

function ClaimDialog({ holder, remote, reason, onClose, onConfirm }: { holder: PortHolder; remote: number; reason: string; onClose: () => void; onConfirm: () => Promise<void> }) {
  const name = holderText(holder);
  const body = (
    <>
      <span>
        {reason}. Claim stops it and forwards localhost:{holder.port} to :{remote} on the machine.
      </span>
      {holder.command !== "" && holder.command !== holder.process && <span className="mt-1 block font-mono text-[12px] break-all text-cx-text-3">{holder.command}</span>}
    </>
  );
  return (
    <ConfirmDialog
      open
      onOpenChange={(open) => !open && onClose()}
      title={`Stop ${name}?`}
      body={body}
      confirmLabel={`Stop ${holder.process !== "" ? holder.process : "it"} and claim`}
      danger
      onConfirm={onConfirm}
    />
  );
}
