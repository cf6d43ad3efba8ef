// The Notifications tab: desktop notifications on this computer, pushes to the phones registered
// with the machines, and Slack DMs.

import { useMutation, useQueries, useQueryClient, type UseQueryResult } from "@tanstack/react-query";
import { useMemo, useState } from "react";
import { enableNotifications, openNotificationSettings, sendTestNotification } from "../../model/attention/deliver";
import { errorText } from "../../platform/bridge/errors";
import { inShell } from "../../platform/bridge/ipc";
import { isMac, isPhoneOrTablet } from "../../platform/bridge/platform";
import { machineLabel } from "../../platform/connection/labels";
import { isConnected } from "../../platform/connection/store";
import {
  pushDeviceHint,
  pushListQuery,
  pushTestText,
  sendTestPush,
  setDeviceMuted,
  unregisterDevice,
  type PushListedDevice,
} from "../../features/push";
import { pushPlatform, usePushToggle } from "../../features/push";
import { slackConnected, useSlackStatus } from "../../model/slack/status";
import { useStore } from "../../shared/store";
import { settingsStore } from "../../platform/storage/settings";
import { SettingsButton, SettingsRow, SettingsSection } from "../../ui/controls/Settings";
import { Switch } from "../../ui/controls/Switch";
import { toastError } from "../../platform/toast";
import { Tooltip } from "../../ui/controls/Tooltip";
import { SlackDialog } from "./integrations/SlackDialog";
import type { OptionsTabProps } from "../../model/options/types";

type LocalStatus =
  | { kind: "idle" }
  | { kind: "requesting" }
  | { kind: "testing" }
  | { kind: "granted" }
  | { kind: "tested"; posted: boolean }
  | { kind: "failed"; message: string };

function localStatusText(status: LocalStatus): string | null {
  switch (status.kind) {
    case "requesting":
      return "Requesting notification permission from your system…";
    case "granted":
      return isMac || isPhoneOrTablet
        ? "Notification permission granted. Notifications are enabled."
        : "Notifications enabled. Your system controls notification permissions.";
    case "tested":
      return status.posted
        ? "Test requested. If nothing appears, check your system notification settings and Focus mode."
        : "Notifications are off or permission is denied. Check your system notification settings.";
    case "failed":
      return status.message;
    default:
      return null;
  }
}

function ThisDeviceSection() {
  const enabled = useStore(settingsStore, (s) => s.notificationsEnabled);
  const sound = useStore(settingsStore, (s) => s.notificationSound);
  const [status, setStatus] = useState<LocalStatus>({ kind: "idle" });
  const busy = status.kind === "requesting" || status.kind === "testing";

  const request = () => {
    if (busy) return;
    setStatus({ kind: "requesting" });
    enableNotifications().then(
      () => setStatus({ kind: "granted" }),
      (error: unknown) => setStatus({ kind: "failed", message: errorText(error) }),
    );
  };
  const test = () => {
    if (busy) return;
    setStatus({ kind: "testing" });
    sendTestNotification().then(
      (posted) => setStatus({ kind: "tested", posted }),
      (error: unknown) => setStatus({ kind: "failed", message: errorText(error) }),
    );
  };

  const testBlocked = !inShell ? "Available in the native app." : !enabled ? "Turn on notifications to send a test." : null;
  const line = localStatusText(status);
  return (
    <SettingsSection
      title={isPhoneOrTablet ? "On this device" : "On this computer"}
      subtitle={isPhoneOrTablet ? "While Kestrane is open" : undefined}
    >
      <SettingsRow
        label="Enable notifications"
        hint={inShell ? "When a chat you're not viewing needs attention, finishes, or fails." : "Notifications are available in the native app."}
      >
        <Switch
          label="Enable notifications"
          on={inShell && enabled}
          disabled={!inShell || busy}
          onToggle={(next) => {
            if (next) request();
            else settingsStore.getState().update({ notificationsEnabled: false });
          }}
        />
      </SettingsRow>
      <SettingsRow label="Play sound" hint="Subject to your system sound and notification settings.">
        <Switch
          label="Play notification sound"
          on={enabled && sound}
          disabled={!enabled}
          onToggle={() => settingsStore.getState().update({ notificationSound: !sound })}
        />
      </SettingsRow>
      <SettingsRow label="System notifications" hint={testBlocked ?? "Your system controls banners, sounds, and Do Not Disturb."} stack last>
        <SettingsButton disabled={busy} onClick={request}>
          {busy ? "Please wait…" : "Request permission"}
        </SettingsButton>
        {isMac && <SettingsButton onClick={openNotificationSettings}>Open settings</SettingsButton>}
        {testBlocked === null ? (
          <SettingsButton disabled={busy} onClick={test}>
            {busy ? "Please wait…" : "Test notification"}
          </SettingsButton>
        ) : (
          <Tooltip content={testBlocked} disabled>
            <SettingsButton disabled>{busy ? "Please wait…" : "Test notification"}</SettingsButton>
          </Tooltip>
        )}
      </SettingsRow>
      {line !== null && (
        <p role="status" className={`mt-2 text-[12.5px] ${status.kind === "failed" ? "text-cx-red" : "text-cx-text-2"}`}>
          {line}
        </p>
      )}
    </SettingsSection>
  );
}

type Machine = { id: string; label: string };

function PhoneRow({ host, device, last }: { host: string; device: PushListedDevice; last: boolean }) {
  const client = useQueryClient();
  const key = pushListQuery(host).queryKey;
  const label = device.label !== "" ? device.label : device.device_id;
  const mute = useMutation({
    mutationFn: (muted: boolean) => setDeviceMuted(host, device.device_id, muted),
    onMutate: async (muted) => {
      await client.cancelQueries({ queryKey: key });
      const previous = client.getQueryData<PushListedDevice[]>(key);
      client.setQueryData<PushListedDevice[]>(key, (list) => list?.map((d) => (d.device_id === device.device_id ? { ...d, muted } : d)));
      return { previous };
    },
    onSuccess: (list) => client.setQueryData(key, list),
    onError: (error, _muted, context) => {
      if (context?.previous !== undefined) client.setQueryData(key, context.previous);
      toastError(`Couldn't change pushes to ${device.label !== "" ? device.label : "the phone"}: ${errorText(error)}`);
    },
  });
  const remove = useMutation({
    mutationFn: () => unregisterDevice(host, device.device_id),
    onError: (error) => toastError(errorText(error)),
    onSettled: () => client.invalidateQueries({ queryKey: key }),
  });
  return (
    <SettingsRow label={label} hint={pushDeviceHint(device)} last={last}>
      {!device.via_account && (
        <SettingsButton quiet disabled={remove.isPending} onClick={() => remove.mutate()}>
          Remove
        </SettingsButton>
      )}
      <Switch label={`Push to ${label}`} on={!device.muted} disabled={mute.isPending} onToggle={(on) => mute.mutate(!on)} />
    </SettingsRow>
  );
}

function MachinePhones({ machine, list }: { machine: Machine; list: UseQueryResult<PushListedDevice[]> }) {
  const [testLine, setTestLine] = useState<{ text: string; failed: boolean } | null>(null);
  const test = useMutation({
    mutationFn: () => sendTestPush(machine.id),
    onMutate: () => setTestLine(null),
    onSuccess: (outcomes) => setTestLine({ text: pushTestText(outcomes), failed: false }),
    onError: (error) => setTestLine({ text: errorText(error), failed: true }),
  });
  const phones = list.data ?? [];
  return (
    <div className="mt-3" data-push-machine={machine.id}>
      <div className="flex min-h-8 items-center gap-2">
        <h3 className="min-w-0 flex-1 truncate text-[13px] font-medium text-cx-text">{machine.label}</h3>
        <SettingsButton quiet disabled={test.isPending || phones.length === 0} onClick={() => test.mutate()}>
          {test.isPending ? "Sending…" : "Send test"}
        </SettingsButton>
      </div>
      {testLine !== null && (
        <p role="status" className={`text-[12px] ${testLine.failed ? "text-cx-red" : "text-cx-text-2"}`}>
          {testLine.text}
        </p>
      )}
      {list.error != null ? (
        <p className="text-[12px] text-cx-red">{errorText(list.error)}</p>
      ) : list.data !== undefined && phones.length === 0 ? (
        <p className="text-[12px] text-cx-text-3">No phones registered.</p>
      ) : (
        phones.map((device, i) => <PhoneRow key={device.device_id} host={machine.id} device={device} last={i === phones.length - 1} />)
      )}
    </div>
  );
}

function PushToggleRow({ machines }: { machines: readonly Machine[] }) {
  const ids = useMemo(() => machines.map((m) => m.id), [machines]);
  const toggle = usePushToggle(ids);
  return (
    <>
      <SettingsRow label="Push to this phone" hint={toggle.hint} last={machines.length === 0}>
        <Switch label="Push to this phone" on={toggle.on} disabled={toggle.disabled || toggle.busy} onToggle={toggle.toggle} />
      </SettingsRow>
      {toggle.feedback !== null && <p className="text-[12px] text-cx-text-2">{toggle.feedback}</p>}
      {machines.length === 0 && <p className="mt-2 text-[12px] text-cx-text-3">No machine connected.</p>}
    </>
  );
}

function PushSection({ machines }: { machines: readonly Machine[] }) {
  const lists = useQueries({ queries: machines.map((m) => pushListQuery(m.id)) });
  const capable = pushPlatform.supported;
  const listsPhone = (i: number) => (lists[i]?.data?.length ?? 0) > 0;
  const anyPhone = machines.some((_, i) => listsPhone(i));
  if (!capable && !anyPhone) return null;
  const shown = machines.flatMap((m, i) => {
    const list = lists[i];
    if (list === undefined) return [];
    return capable || listsPhone(i) || list.error != null ? [{ machine: m, list }] : [];
  });
  return (
    <SettingsSection title="Push notifications" subtitle={capable ? "When Kestrane is closed" : undefined}>
      {capable && <PushToggleRow machines={machines} />}
      {shown.map(({ machine, list }) => (
        <MachinePhones key={machine.id} machine={machine} list={list} />
      ))}
    </SettingsSection>
  );
}

function SlackSection() {
  const status = useSlackStatus();
  const on = useStore(settingsStore, (s) => s.slackNotify);
  const [open, setOpen] = useState(false);
  const connected = slackConnected(status.data);
  const oneToken = status.data !== undefined && !connected && (status.data.user !== null || status.data.bot !== null);
  return (
    <SettingsSection title="Slack">
      {connected ? (
        <SettingsRow label="Slack DMs" hint="A DM from the Kestrane Slack app for the same events, sent by each chat's machine." last>
          <Switch label="Send Slack DMs" on={on} onToggle={(next) => settingsStore.getState().update({ slackNotify: next })} />
        </SettingsRow>
      ) : (
        <SettingsRow label="Slack DMs" hint="Connect Slack with both tokens to get these as Slack DMs too." last>
          <SettingsButton disabled={status.data === undefined} onClick={() => setOpen(true)}>
            {oneToken ? "Finish setup" : "Connect Slack"}
          </SettingsButton>
        </SettingsRow>
      )}
      <SlackDialog open={open} onClose={() => setOpen(false)} status={status.data} />
    </SettingsSection>
  );
}

export function NotificationsTab({ hosts, hostConn }: OptionsTabProps) {
  const connected = useMemo(
    () => hosts.filter((h) => isConnected(hostConn[h.id])).map((h) => ({ id: h.id, label: machineLabel(h.label, h.kind, h.id) })),
    [hosts, hostConn],
  );
  return (
    <>
      <ThisDeviceSection />
      <PushSection machines={connected} />
      <SlackSection />
    </>
  );
}
