// The Integrations tab: where issues and threads come from and where DMs go. GitHub through `gh`
// on each machine, Linear through an API key on this device, Slack through two tokens on this
// device.

import { useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo, useState, type ReactNode } from "react";
import { linearDisconnect, slackDisconnect } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import { machineLabel } from "../../platform/connection/labels";
import { isUp } from "../../platform/connection/store";
import { useSlackPerHostState } from "../../features/slack";
import { setSlackStatus, useSlackStatus } from "../../model/slack/status";
import { SettingsButton, SettingsRow, SettingsSection } from "../../ui/controls/Settings";
import { Tooltip } from "../../ui/controls/Tooltip";
import { GitHubDialog } from "./integrations/GitHubDialog";
import { DisconnectDialog } from "./integrations/IntegrationDialog";
import { LinearDialog } from "./integrations/LinearDialog";
import { SlackDialog } from "./integrations/SlackDialog";
import { slackRowText } from "./integrations/slackSummary";
import { issueStatusQuery, linearChanged, linearStatusQuery } from "../../model/issues/sources";
import { githubSummary, linearHint } from "./integrations/sources";
import type { OptionsTabProps } from "../../model/options/types";

function WithTooltip({ tooltip, children }: { tooltip: string | null; children: ReactNode }) {
  if (tooltip === null) return <>{children}</>;
  return (
    <Tooltip content={<span className="whitespace-pre-line">{tooltip}</span>} align="start" maxWidth={320}>
      <span tabIndex={0}>{children}</span>
    </Tooltip>
  );
}

const red = (text: string) => <span className="text-cx-red">{text}</span>;

type Machine = { id: string; label: string };

function GitHubRow({ machines }: { machines: readonly Machine[] }) {
  const [open, setOpen] = useState(false);
  const statuses = useQueries({ queries: machines.map((m) => issueStatusQuery(m.id)) });
  const summary = githubSummary(
    machines.map((m, i) => {
      const q = statuses[i];
      return { label: m.label, status: q?.data, error: q?.error == null ? null : errorText(q.error) };
    }),
  );
  return (
    <>
      <SettingsRow label="GitHub" hint={<WithTooltip tooltip={summary.tooltip}>{summary.hint}</WithTooltip>}>
        <SettingsButton quiet={summary.allReady} disabled={machines.length === 0} onClick={() => setOpen(true)}>
          {summary.allReady ? "Manage" : "Connect"}
        </SettingsButton>
      </SettingsRow>
      <GitHubDialog open={open} onClose={() => setOpen(false)} hosts={machines} />
    </>
  );
}

function LinearRow() {
  const client = useQueryClient();
  const status = useQuery(linearStatusQuery());
  const [connecting, setConnecting] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const hint = status.data !== undefined ? linearHint(status.data) : status.error != null ? red(errorText(status.error)) : "Checking…";
  return (
    <>
      <SettingsRow label="Linear" hint={hint}>
        {status.data?.connected === true ? (
          <SettingsButton onClick={() => setConfirming(true)}>Disconnect</SettingsButton>
        ) : (
          <SettingsButton disabled={status.data === undefined} onClick={() => setConnecting(true)}>
            Connect
          </SettingsButton>
        )}
      </SettingsRow>
      <LinearDialog open={connecting} onClose={() => setConnecting(false)} />
      <DisconnectDialog
        open={confirming}
        onOpenChange={setConfirming}
        service="Linear"
        body="The API key is removed from this device. To connect again, paste a key again."
        run={async () => linearChanged(client, await linearDisconnect())}
      />
    </>
  );
}

function SlackRow({ machines }: { machines: readonly Machine[] }) {
  const client = useQueryClient();
  const status = useSlackStatus();
  const states = useSlackPerHostState();
  const [connecting, setConnecting] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const text = status.data === undefined ? null : slackRowText(status.data, machines, states);
  let hint: ReactNode;
  if (status.error != null) hint = red(errorText(status.error));
  else if (text === null) hint = "Checking…";
  else hint = <WithTooltip tooltip={text.tooltip}>{text.hint}</WithTooltip>;
  const tokens = text?.tokens ?? 0;
  return (
    <>
      <SettingsRow label="Slack" hint={hint} last>
        {tokens === 1 && <SettingsButton onClick={() => setConnecting(true)}>Finish setup</SettingsButton>}
        {tokens > 0 ? (
          <SettingsButton onClick={() => setConfirming(true)}>Disconnect</SettingsButton>
        ) : (
          <SettingsButton disabled={status.data === undefined} onClick={() => setConnecting(true)}>
            Connect
          </SettingsButton>
        )}
      </SettingsRow>
      <SlackDialog open={connecting} onClose={() => setConnecting(false)} status={status.data} />
      <DisconnectDialog
        open={confirming}
        onOpenChange={setConfirming}
        service="Slack"
        body="Both tokens are removed from this device. To connect again, paste them again."
        run={async () => setSlackStatus(client, await slackDisconnect(null))}
      />
    </>
  );
}

export function IntegrationsTab({ hosts, hostConn }: OptionsTabProps) {
  const up = useMemo(
    () => hosts.filter((h) => isUp(hostConn[h.id])).map((h) => ({ id: h.id, label: machineLabel(h.label, h.kind, h.id) })),
    [hosts, hostConn],
  );
  return (
    <SettingsSection title="Integrations" subtitle="Where issues and threads come from, and where DMs go">
      <GitHubRow machines={up} />
      <LinearRow />
      <SlackRow machines={up} />
    </SettingsSection>
  );
}
