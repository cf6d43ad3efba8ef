// The machines at the foot of the sidebar, each with its health, and the account button.

import { Settings, SquareTerminal, User } from "lucide-react";
import { lastSeenText, healthText, locationTag } from "../../platform/connection/labels";
import { isReachable, useLastSeen } from "../../platform/connection/store";
import { errorText } from "../../platform/bridge/errors";
import { openExternal } from "../../platform/bridge/links";
import { useSharedNow } from "../../shared/time/clocks";
import { IconButton } from "../../ui/controls/Button";
import { Dot, HealthDot } from "../../ui/controls/indicators";
import { toastError } from "../../platform/toast";
import { Tooltip } from "../../ui/controls/Tooltip";
import { useSidebarAccount } from "./account";
import type { SidebarHost } from "./model";

export type MachineRowActions = {
  openOptions(): void;
  openTerminal?: (hostId: string) => void;
  openHostSettings(hostId: string): void;
};

function MachineRow({ host, actions }: { host: SidebarHost; actions: MachineRowActions }) {
  const lastSeen = useLastSeen(host.id);
  const now = useSharedNow(60_000, host.health === "offline" && lastSeen !== undefined);
  const reachable = host.blocked === undefined && isReachable(host.health);
  const tag = locationTag(host.id, host.kind);
  const title =
    host.blocked !== undefined
      ? `Chats on ${host.label} are blocked: ${host.blocked.detail}. Open Options to fix.`
      : reachable
        ? `Terminal on ${host.label}`
        : host.health === "connecting"
          ? `Connecting to ${host.label}…`
          : (lastSeenText(host.health, lastSeen, now) ?? `${host.label} is offline`);
  const click = () => {
    if (host.blocked !== undefined) actions.openOptions();
    else if (reachable && actions.openTerminal !== undefined) actions.openTerminal(host.id);
    else actions.openHostSettings(host.id);
  };
  return (
    <li className="cx-hover-row group col-span-full grid h-7 grid-cols-subgrid items-center rounded-md pr-1 pl-2 text-[12.5px]" data-host={host.id} data-health={host.health}>
      {host.blocked !== undefined ? <Dot className="bg-cx-red" label="blocked" /> : <HealthDot health={host.health} />}
      <Tooltip content={title}>
        <button type="button" aria-label={title} onClick={click} className="col-span-4 grid h-7 min-w-0 grid-cols-subgrid items-center text-left rounded-md outline-none focus-visible:ring-2 focus-visible:ring-cx-blue focus-visible:ring-inset">
          <span className={`min-w-0 truncate ${reachable ? "text-cx-text-2" : "text-cx-text-3"}`} data-machine-name>
            {host.label}
          </span>
          <span className="text-[11.5px] text-cx-text-3">{tag}</span>
          <span className="text-right text-[11.5px] text-cx-text-3">{healthText(host.health, lastSeen, now)}</span>
          <SquareTerminal
            aria-hidden="true"
            className={`size-3.5 text-cx-icon ${reachable && actions.openTerminal !== undefined ? "cx-row-reveal" : "invisible"}`}
          />
        </button>
      </Tooltip>
      <IconButton variant="rail" label={`${host.label} settings`} onClick={() => actions.openHostSettings(host.id)}>
        <Settings aria-hidden="true" className="size-3.5" />
      </IconButton>
    </li>
  );
}

export function MachineRows({ hosts, actions }: { hosts: readonly SidebarHost[]; actions: MachineRowActions }) {
  if (hosts.length === 0) return null;
  return (
    <section aria-label="Machines" className="max-h-[30vh] overflow-y-auto px-2">
      {/* One grid for every row: the tags, healths and icons line up, and long names are cut at one line. */}
      <ul className="grid grid-cols-[auto_minmax(0,1fr)_auto_auto_auto_auto] gap-x-2">
        {hosts.map((host) => (
          <MachineRow key={host.id} host={host} actions={actions} />
        ))}
      </ul>
    </section>
  );
}

export function AccountButton({ onOpenAccount }: { onOpenAccount: () => void }) {
  const { status, busy, signIn } = useSidebarAccount();
  let label = "Account";
  let title = "Account";
  if (status?.state === "signed_in") {
    const name = status.user.name?.trim() ?? "";
    label = name !== "" ? name : (status.user.email ?? "Account");
    if (status.user.email) title = `Account: ${status.user.email}`;
  } else if (status?.state === "signed_out") {
    label = "Sign in";
  } else if (status?.state === "signing_in") {
    label = "Signing in…";
  }
  const click = () => {
    if (busy) return;
    if (status?.state === "signed_out") signIn();
    else if (status?.state === "signing_in") openExternal(status.verification_url).catch((e: unknown) => toastError(errorText(e)));
    else onOpenAccount();
  };
  return (
    <button
      type="button"
      title={title}
      aria-busy={busy || undefined}
      onClick={click}
      className="flex h-7 min-w-0 flex-1 items-center gap-2 rounded-md px-2 text-left text-[12.5px] text-cx-text-2 hover:bg-cx-chip"
    >
      {status?.state === "signed_in" ? (
        <span aria-hidden="true" className="flex size-5 shrink-0 items-center justify-center rounded-full bg-cx-inverse text-[10.5px] font-semibold text-cx-on-inverse">
          {(label.trim()[0] ?? "A").toUpperCase()}
        </span>
      ) : (
        <User aria-hidden="true" className="size-4 shrink-0 text-cx-icon" />
      )}
      <span className="min-w-0 truncate">{label}</span>
    </button>
  );
}
