// The Collaboration tab's content: how agents on the chosen machine may start and message other
// agents, and which other machines they may reach. Links made by older apps (which handed over
// the machine's full pairing) are renewed once per pair of machines for the page's life.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { collabLink } from "../../../platform/bridge/commands";
import { errorText, isMethodNotFound } from "../../../platform/bridge/errors";
import type { HostRecord } from "../../../platform/bridge/types";
import { machineLabel, olderGatewayText } from "../../../platform/connection/labels";
import { isConnected, type ConnectionRecord } from "../../../platform/connection/store";
import { pairKey } from "../../../platform/gateway/keys";
import { usePerHostData } from "../../../platform/gateway/perHost";
import { collabIdentityQuery, collabLinksQuery, collabSettingsQuery } from "../../../platform/gateway/queries";
import { Button } from "../../../ui/controls/Button";
import { HintLabel, SETTINGS_SELECT, SettingsRow, SettingsSection } from "../../../ui/controls/Settings";
import { Switch } from "../../../ui/controls/Switch";
import { toast, toastError } from "../../../platform/toast";
import {
  chosenMachine,
  decodeCollabSettings,
  decodeLinks,
  identityMachine,
  linkTo,
  useSaveCollabSettings,
  type CollabLink,
  type External,
  type Workspace,
} from "./collab";
import { LinkedMachineRow, refetchLinks } from "./LinkedMachineRow";

const NO_LINKS: readonly CollabLink[] = [];
const CHILDREN = Array.from({ length: 16 }, (_, i) => i + 1);

type SelectOption<V> = { value: V; label: string };

const WORKSPACES: ReadonlyArray<SelectOption<Workspace>> = [
  { value: "shared", label: "Same folder" },
  { value: "worktree", label: "Own worktree" },
];
const EXTERNALS: ReadonlyArray<SelectOption<External>> = [
  { value: "off", label: "Off" },
  { value: "ask", label: "Ask" },
  { value: "auto", label: "Auto" },
];

/** A setting picked from a list: only a value of the list is ever saved. */
function SettingSelect<V extends string | number>({
  label,
  value,
  options,
  disabled,
  onPick,
}: {
  label: string;
  value: V;
  options: ReadonlyArray<SelectOption<V>>;
  disabled: boolean;
  onPick: (value: V) => void;
}) {
  return (
    <select
      aria-label={label}
      className={SETTINGS_SELECT}
      value={value}
      disabled={disabled}
      onChange={(event) => {
        const picked = options.find((option) => String(option.value) === event.target.value);
        if (picked !== undefined) onPick(picked.value);
      }}
    >
      {options.map((option) => (
        <option key={option.value} value={option.value}>
          {option.label}
        </option>
      ))}
    </select>
  );
}

// Pairs of machines whose old link was renewed (or tried) in this page's life.
const renewedPairs = new Set<string>();

/** For tests: forgets which links were renewed. */
export function resetRenewedLinks(): void {
  renewedPairs.clear();
}

export type CollaborationPanelProps = { hosts: readonly HostRecord[]; hostConn: Readonly<Record<string, ConnectionRecord>> };

const nameOf = (host: HostRecord) => machineLabel(host.label, host.kind, host.id);

/** Renews, one pair at a time, the links of the chosen machine that still hold a full pairing. */
function useRenewOldLinks(chosenId: string, others: readonly HostRecord[], connected: (id: string) => boolean, links: readonly CollabLink[]) {
  const client = useQueryClient();
  const connectedOthers = useMemo(() => others.filter((h) => connected(h.id)).map((h) => h.id), [others, connected]);
  const identities = usePerHostData(connectedOthers, (host) => collabIdentityQuery(host), (data) => identityMachine(data));
  const [running, setRunning] = useState(false);
  useEffect(() => {
    if (running) return;
    const next = others.find((other) => {
      const identity = identities.get(other.id) ?? null;
      if (identity === null || renewedPairs.has(pairKey(chosenId, other.id))) return false;
      const link = linkTo(links, identity, nameOf(other));
      return link !== undefined && !link.scoped;
    });
    if (next === undefined) return;
    renewedPairs.add(pairKey(chosenId, next.id));
    setRunning(true);
    const name = nameOf(next);
    collabLink(chosenId, next.id, true)
      .then(
        () => {
          toast(`Updated the link to ${name}: agents there no longer hold this machine’s full pairing`);
          void refetchLinks(client, chosenId, next.id);
        },
        (error: unknown) => toastError(`Couldn’t update the link to ${name}: ${errorText(error)}`),
      )
      .finally(() => setRunning(false));
  }, [running, others, identities, links, chosenId, client]);
}

export function CollaborationPanel({ hosts, hostConn }: CollaborationPanelProps) {
  const chosen = chosenMachine(hosts, hostConn);
  if (chosen === undefined) {
    return (
      <SettingsSection title="Collaboration">
        <p className="py-2 text-[13px] text-cx-text-3">No machine yet.</p>
      </SettingsSection>
    );
  }
  return <ChosenMachinePanel key={chosen.id} chosen={chosen} hosts={hosts} hostConn={hostConn} />;
}

function ChosenMachinePanel({ chosen, hosts, hostConn }: CollaborationPanelProps & { chosen: HostRecord }) {
  const connected = isConnected(hostConn[chosen.id]);
  const settingsQuery = useQuery({ ...collabSettingsQuery(chosen.id), enabled: connected });
  const linksQuery = useQuery({ ...collabLinksQuery(chosen.id), enabled: connected });
  const save = useSaveCollabSettings(chosen.id);
  const [confirmGlobal, setConfirmGlobal] = useState(false);

  const settings = decodeCollabSettings(settingsQuery.data);
  const links = useMemo(() => decodeLinks(linksQuery.data), [linksQuery.data]);
  const others = useMemo(() => hosts.filter((h) => h.id !== chosen.id), [hosts, chosen.id]);
  const isUpNow = useMemo(() => (id: string) => isConnected(hostConn[id]), [hostConn]);
  useRenewOldLinks(chosen.id, others, isUpNow, connected ? links : NO_LINKS);

  const name = nameOf(chosen);
  const where = chosen.kind === "local" ? "this machine" : name;
  const disabled = !connected || settings === undefined;
  const enabledHint = !connected
    ? `${name} isn’t connected.`
    : settingsQuery.error != null && settings === undefined
      ? isMethodNotFound(settingsQuery.error)
        ? (olderGatewayText(chosen, "let agents work together") ?? undefined)
        : errorText(settingsQuery.error)
      : settings !== undefined && !settings.enabled
        ? "Off: every dispatch is refused."
        : undefined;
  const maxChildren = settings?.max_children ?? 8;
  const childChoices = CHILDREN.includes(maxChildren) ? CHILDREN : [...CHILDREN, maxChildren];

  return (
    <SettingsSection title="Collaboration" subtitle={`On ${where}`}>
      <SettingsRow label="Let agents dispatch other agents" hint={enabledHint}>
        <Switch
          label="Let agents dispatch other agents"
          on={settings?.enabled ?? false}
          disabled={disabled}
          onToggle={(on) => void save({ enabled: on })}
        />
      </SettingsRow>
      <SettingsRow
        label="Agents reach any chat"
        hint={settings !== undefined && !settings.global_access ? "Off: only a chat’s parent, children and siblings." : undefined}
      >
        <Switch
          label="Agents reach any chat"
          on={settings?.global_access ?? false}
          disabled={disabled}
          onToggle={(on) => {
            if (!on) {
              setConfirmGlobal(false);
              void save({ global_access: false });
            } else {
              setConfirmGlobal((open) => !open);
            }
          }}
        />
      </SettingsRow>
      {confirmGlobal && (
        <div role="group" aria-label="Turn on global access" className="flex flex-col gap-2 rounded-md bg-cx-chip px-3 py-2 text-[12.5px] text-cx-text-2">
          <p>
            Agents in any chat can find, read and message every chat on {where} and linked machines. Approvals don’t change.
          </p>
          <div className="flex gap-2">
            <Button
              size={24}
              variant="primary"
              disabled={disabled}
              onClick={() => {
                setConfirmGlobal(false);
                void save({ global_access: true });
              }}
            >
              Turn on
            </Button>
            <Button size={24} onClick={() => setConfirmGlobal(false)}>
              Cancel
            </Button>
          </div>
        </div>
      )}
      <SettingsRow label="Agent-started chats at once" hint="Per chat you started, counting every chat launched from it.">
        <SettingSelect
          label="Agent-started chats at once"
          value={maxChildren}
          options={childChoices.map((n) => ({ value: n, label: String(n) }))}
          disabled={disabled}
          onPick={(n) => void save({ max_children: n })}
        />
      </SettingsRow>
      <SettingsRow label="Agent chats work in" hint="When a dispatch doesn’t say: the starting chat’s folder, or a worktree off its branch.">
        <SettingSelect
          label="Agent chats work in"
          value={settings?.default_workspace ?? "shared"}
          options={WORKSPACES}
          disabled={disabled}
          onPick={(value) => void save({ default_workspace: value })}
        />
      </SettingsRow>
      <SettingsRow
        label={
          <HintLabel
            label="Outside assistants"
            hint={`Assistants set up with gw mcp --as <name> (Hermes, say) can start chats on ${where}. Ask: every command they run asks you first. Auto: it runs without asking.`}
          />
        }
        hint={settings?.external === "auto" ? "Their commands run without asking." : undefined}
        last={others.length === 0}
      >
        <SettingSelect
          label="Outside assistants"
          value={settings?.external ?? "ask"}
          options={EXTERNALS}
          disabled={disabled}
          onPick={(value) => void save({ external: value })}
        />
      </SettingsRow>
      {others.length > 0 && (
        <>
          <div className="mt-4 flex flex-col">
            <h3 className="text-[13px] font-semibold text-cx-text">Linked machines</h3>
            <p className="text-[12px] text-cx-text-3">Agents on {where} can dispatch to, and message, the machines switched on.</p>
          </div>
          {others.map((other, i) => (
            <LinkedMachineRow
              key={other.id}
              chosenId={chosen.id}
              otherId={other.id}
              name={nameOf(other)}
              connected={isConnected(hostConn[other.id])}
              links={links}
              last={i === others.length - 1}
            />
          ))}
        </>
      )}
    </SettingsSection>
  );
}
