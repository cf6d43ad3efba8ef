// The "Server" row of the account section and its dialog: which site this app signs in to and
// which relays need the account. Saving runs `backend_config_set`; values the environment sets are
// shown but cannot be changed here.

import * as Radix from "@radix-ui/react-dialog";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { backendConfigSet } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import { inShell } from "../../platform/bridge/ipc";
import type { AccountStatus, BackendConfig } from "../../platform/bridge/types";
import { accountQuery, backendQuery } from "../../platform/gateway/queries";
import { systemStatus } from "../../platform/gateway/request";
import { useBackClose } from "../../model/nav/overlay";
import { Button, LinkButton } from "../../ui/controls/Button";
import { SettingsButton, SettingsRow } from "../../ui/controls/Settings";
import { Tooltip } from "../../ui/controls/Tooltip";
import { useBackendConfig } from "../../model/account/hooks";
import {
  ENV_NAMES,
  decodeBackendConfig,
  fieldForSaving,
  gatewayRelays,
  hostOf,
  sameRelayLists,
  serverHint,
  sourceText,
  splitRelayList,
} from "../../model/account/model";

function envTooltip(config: BackendConfig): string | null {
  if (config.site_origin.source === "env") return `Set by ${ENV_NAMES.site}`;
  if (config.relay_url.source === "env") return `Set by ${ENV_NAMES.relay}`;
  return null;
}

export function ServerRow({ status }: { status: AccountStatus | undefined }) {
  const { config, error } = useBackendConfig();
  const [open, setOpen] = useState(false);
  const locked = config === undefined ? null : envTooltip(config);
  let hint;
  if (error != null) hint = <span className="text-cx-red">{errorText(error)}</span>;
  else if (config !== undefined) hint = serverHint(config);
  const tooltip =
    config === undefined ? undefined : (
      <>
        <div>{`Site ${config.site_origin.value} (${sourceText(config.site_origin.source, ENV_NAMES.site)})`}</div>
        <div>{`Relay ${config.relay_url.value} (${sourceText(config.relay_url.source, ENV_NAMES.relay)})`}</div>
      </>
    );
  return (
    <SettingsRow label="Server" hint={tooltip === undefined ? hint : <Tooltip content={tooltip}><span>{hint}</span></Tooltip>}>
      <Tooltip content={locked ?? ""} disabled={locked === null}>
        <span>
          <SettingsButton disabled={config === undefined || locked !== null} onClick={() => setOpen(true)}>
            Change
          </SettingsButton>
        </span>
      </Tooltip>
      {config !== undefined && open && <ServerDialog config={config} status={status} onClose={() => setOpen(false)} />}
    </SettingsRow>
  );
}

const FIELD =
  "mt-1 w-full rounded-[6px] border border-cx-border bg-cx-canvas px-2 py-1 font-mono text-[12.5px] text-cx-text disabled:opacity-60";

export function ServerDialog({ config, status, onClose }: { config: BackendConfig; status: AccountStatus | undefined; onClose: () => void }) {
  const client = useQueryClient();
  const [site, setSite] = useState(config.site_origin.source === "default" ? "" : config.site_origin.value);
  const [relay, setRelay] = useState(config.relay_url.source === "default" ? "" : config.relay_url.value);
  const [failure, setFailure] = useState<string | null>(null);
  const save = useMutation({
    mutationFn: async (values: { site: string | null; relay: string | null }) =>
      decodeBackendConfig(await backendConfigSet(values.site, values.relay)),
    onMutate: () => setFailure(null),
    onSuccess: (answer) => {
      client.setQueryData(backendQuery().queryKey, answer);
      // A site that changed has signed this device out.
      void client.invalidateQueries({ queryKey: accountQuery().queryKey });
      onClose();
    },
    onError: (error) => setFailure(errorText(error)),
  });
  const saving = save.isPending;
  useBackClose(true, () => {
    if (!saving) onClose();
  });

  const siteFromEnv = config.site_origin.source === "env";
  const relayFromEnv = config.relay_url.source === "env";
  const newSite = fieldForSaving(site, config.site_origin.fallback) ?? config.site_origin.fallback;
  const leaving =
    status?.state === "signed_in" && fieldForSaving(newSite, "") !== fieldForSaving(config.site_origin.value, "")
      ? `Saving signs this device out of ${hostOf(config.site_origin.value)}.`
      : null;
  const saved = config.site_origin.source === "saved" || config.relay_url.source === "saved";
  // The relays this computer's gateway listens on; its pairings keep them whatever is set here.
  const local = useQuery({
    queryKey: ["account", "local-gateway-relays"],
    queryFn: async () => gatewayRelays(await systemStatus("local")),
    enabled: inShell,
    retry: false,
  });
  const localRelays = local.data ?? [];
  const staysOn =
    localRelays.length > 0 && !sameRelayLists(localRelays, splitRelayList(config.relay_url.value)) ? localRelays : null;

  return (
    <Radix.Root
      open
      onOpenChange={(next) => {
        if (!next && !saving) onClose();
      }}
    >
      <Radix.Portal>
        <Radix.Overlay className="fixed inset-0 z-50 bg-cx-scrim" />
        <Radix.Content className="fixed top-1/2 left-1/2 z-50 w-[420px] max-w-[calc(100vw-32px)] -translate-x-1/2 -translate-y-1/2 rounded-[12px] border border-cx-card-border bg-cx-card p-4 text-cx-text shadow-cx-dialog">
          <Radix.Title className="text-[14px] font-semibold">Server</Radix.Title>
          <Radix.Description className="mt-1 text-[12.5px] text-cx-text-3">
            Where this app signs in, and the relay that needs the account.
          </Radix.Description>
          <form
            className="mt-3 flex flex-col gap-3"
            onSubmit={(event) => {
              event.preventDefault();
              save.mutate({ site: fieldForSaving(site, config.site_origin.fallback), relay: fieldForSaving(relay, config.relay_url.fallback) });
            }}
          >
            <label className="text-[12.5px] text-cx-text-2">
              Site URL
              <Tooltip content={`Set by ${ENV_NAMES.site}`} disabled={!siteFromEnv}>
                <input
                  type="url"
                  className={FIELD}
                  value={site}
                  placeholder={config.site_origin.fallback}
                  spellCheck={false}
                  autoComplete="off"
                  autoCapitalize="off"
                  disabled={siteFromEnv || saving}
                  onChange={(event) => {
                    setSite(event.target.value);
                    setFailure(null);
                  }}
                />
              </Tooltip>
            </label>
            <label className="text-[12.5px] text-cx-text-2">
              Relay URL
              <Tooltip content={relayFromEnv ? `Set by ${ENV_NAMES.relay}` : "Several: separate with commas"}>
                <input
                  type="text"
                  className={FIELD}
                  value={relay}
                  placeholder={config.relay_url.fallback}
                  spellCheck={false}
                  autoComplete="off"
                  autoCapitalize="off"
                  disabled={relayFromEnv || saving}
                  onChange={(event) => {
                    setRelay(event.target.value);
                    setFailure(null);
                  }}
                />
              </Tooltip>
            </label>
            {leaving !== null && <p className="text-[12.5px] text-cx-text-2">{leaving}</p>}
            {staysOn !== null && (
              <Tooltip content={`Machines paired with it keep that relay. To move it: gw p2p --relay-url ${config.relay_url.value}`}>
                <p className="text-[12.5px] text-cx-text-2">{`This machine's gateway stays on ${staysOn.map(hostOf).join(", ")}.`}</p>
              </Tooltip>
            )}
            {failure !== null && (
              <p role="alert" className="text-[12.5px] text-cx-red">
                {failure}
              </p>
            )}
            <div className="flex items-center gap-2">
              <Tooltip content={`${config.site_origin.fallback} and ${config.relay_url.fallback}`}>
                <span>
                  <LinkButton type="button" disabled={!saved || saving} onClick={() => save.mutate({ site: null, relay: null })}>
                    Reset to default
                  </LinkButton>
                </span>
              </Tooltip>
              <span className="ml-auto" />
              <Button type="button" size={28} disabled={saving} onClick={onClose}>
                Cancel
              </Button>
              <Button type="submit" size={28} variant="primary" disabled={saving} aria-busy={saving || undefined}>
                {saving ? "Saving…" : "Save"}
              </Button>
            </div>
          </form>
        </Radix.Content>
      </Radix.Portal>
    </Radix.Root>
  );
}
