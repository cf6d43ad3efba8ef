// The General tab: writing and reading chats, the editor, the theme, the local copy of chats, the
// two telemetry consents, and About. Every control writes straight through; there is no Save.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Keyboard } from "lucide-react";
import { useState, type ReactNode } from "react";
import { editorSshUninstall } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import { inShell } from "../../platform/bridge/ipc";
import { isDesktop, isPhoneOrTablet } from "../../platform/bridge/platform";
import { editorSshStatusQuery, setPreferredEditor, useEditorSshStatus, useEditors } from "../../model/editor/editor";
import { shortcutLabel } from "../../model/shortcuts/table";
import { useStore } from "../../shared/store";
import { defaultSettings, settingsStore, type Settings } from "../../platform/storage/settings";
import { setTelemetry, telemetryStore } from "../../platform/telemetry/store";
import type { Appearance } from "../../ui/theme";
import { clearLocalHistory, setLocalHistoryEnabled } from "../../model/transcript/history";
import { useAppVersion } from "../../model/updates/appUpdate";
import { ConfirmDialog } from "../../ui/controls/ConfirmDialog";
import { HintLabel, SETTINGS_SELECT, SettingsButton, SettingsRow, SettingsSection } from "../../ui/controls/Settings";
import { Switch } from "../../ui/controls/Switch";
import { toast, toastError } from "../../platform/toast";
import { HISTORY_STATUS_KEY, historyCopiesText, historyStatusQuery, sendOnEnterHint, type LocalHistoryStatus } from "./generalModel";


export type GeneralTabProps = { onOpenShortcuts: () => void };

export function GeneralTab({ onOpenShortcuts }: GeneralTabProps) {
  return (
    <>
      <BehaviorSection />
      {inShell && <LocalHistorySection />}
      <PrivacySection />
      <AboutSection onOpenShortcuts={onOpenShortcuts} />
    </>
  );
}

function SwitchRow({ label, hint, on, onToggle, disabled }: { label: string; hint?: ReactNode; on: boolean; onToggle: (v: boolean) => void; disabled?: boolean }) {
  return (
    <SettingsRow label={label} hint={hint}>
      <Switch label={label} on={on} onToggle={onToggle} disabled={disabled} />
    </SettingsRow>
  );
}

function BehaviorSection() {
  const settings = useStore(settingsStore, (s) => s);
  const update = (patch: Partial<Settings>) => settingsStore.getState().update(patch);
  const editors = useEditors();
  const sshStatus = useEditorSshStatus();
  const client = useQueryClient();
  const removeSsh = useMutation({
    mutationFn: () => editorSshUninstall(),
    onError: (e) => toastError(errorText(e)),
    onSettled: () => client.invalidateQueries({ queryKey: editorSshStatusQuery().queryKey }),
  });
  const showEditors = isDesktop && editors.installed.length > 0;
  return (
    <SettingsSection title="Behavior">
      <SwitchRow
        label="Enter sends message"
        hint={sendOnEnterHint(settings.sendOnEnter, { phoneOrTablet: isPhoneOrTablet, sendKey: shortcutLabel("⌘Enter") })}
        on={settings.sendOnEnter}
        onToggle={(v) => update({ sendOnEnter: v })}
      />
      <SwitchRow
        label="Compact transcript by default"
        hint="New chats start with tool and command rows folded."
        on={settings.compactByDefault}
        onToggle={(v) => update({ compactByDefault: v })}
      />
      <SwitchRow
        label="Load remote images"
        hint={settings.loadRemoteImages ? undefined : "Off: images show as links until opened."}
        on={settings.loadRemoteImages}
        onToggle={(v) => update({ loadRemoteImages: v })}
      />
      {showEditors && (
        <SettingsRow label="Editor">
          <select
            aria-label="Editor"
            className={SETTINGS_SELECT}
            value={editors.current?.id ?? ""}
            onChange={(e) => {
              const picked = editors.installed.find((entry) => entry.id === e.target.value);
              if (picked !== undefined) setPreferredEditor(picked.id);
            }}
          >
            {editors.installed.map((entry) => (
              <option key={entry.id} value={entry.id}>
                {entry.name}
              </option>
            ))}
          </select>
        </SettingsRow>
      )}
      {showEditors && sshStatus.data?.include_present === true && (
        <SettingsRow label="Machines as ssh hosts" hint="<machine>.kest in ~/.ssh/config, for your editor's Remote-SSH.">
          <SettingsButton disabled={removeSsh.isPending} onClick={() => removeSsh.mutate()}>
            {removeSsh.isPending ? "Removing…" : "Remove from ~/.ssh/config"}
          </SettingsButton>
        </SettingsRow>
      )}
      <SettingsRow label="Appearance" last>
        <select
          aria-label="Appearance"
          className={SETTINGS_SELECT}
          value={settings.appearance}
          onChange={(e) => {
            const value = APPEARANCES.find((a) => a.value === e.target.value)?.value;
            if (value !== undefined) update({ appearance: value });
          }}
        >
          {APPEARANCES.map((a) => (
            <option key={a.value} value={a.value}>
              {a.label}
            </option>
          ))}
        </select>
      </SettingsRow>
    </SettingsSection>
  );
}

const APPEARANCES: ReadonlyArray<{ value: Appearance; label: string }> = [
  { value: "system", label: "System" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];

function LocalHistorySection() {
  const client = useQueryClient();
  const status = useQuery(historyStatusQuery());
  const [confirming, setConfirming] = useState(false);
  const refetch = () => client.invalidateQueries({ queryKey: HISTORY_STATUS_KEY });

  const toggle = useMutation({
    mutationFn: (enabled: boolean) => setLocalHistoryEnabled(enabled),
    onMutate: async (enabled) => {
      await client.cancelQueries({ queryKey: HISTORY_STATUS_KEY });
      const before = client.getQueryData<LocalHistoryStatus>(HISTORY_STATUS_KEY);
      if (before !== undefined) client.setQueryData<LocalHistoryStatus>(HISTORY_STATUS_KEY, { ...before, enabled });
      return { before };
    },
    onError: (e, _enabled, context) => {
      if (context?.before !== undefined) client.setQueryData(HISTORY_STATUS_KEY, context.before);
      toastError("Couldn't change local history: " + errorText(e));
    },
    onSettled: refetch,
  });

  const data = status.data;
  const enabled = data?.enabled ?? false;
  const deleteDisabled = data === undefined || data.chats === 0 || confirming;
  return (
    <SettingsSection title="Local history">
      <SettingsRow
        label={<HintLabel label="Keep a copy of every chat" hint="Readable here when its machine is offline." />}
        hint={data !== undefined && !enabled ? "Off: an offline machine's chats can't be read here." : undefined}
      >
        <Switch label="Keep a copy of every chat" on={enabled} disabled={data === undefined} onToggle={(v) => toggle.mutate(v)} />
      </SettingsRow>
      <SettingsRow label="On this device" hint={data === undefined ? undefined : historyCopiesText(data)} last>
        <SettingsButton disabled={deleteDisabled} onClick={() => setConfirming(true)}>
          Delete copies
        </SettingsButton>
      </SettingsRow>
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title="Delete this device's copies of your chats?"
        body="Chats stay on their machines. Offline machines' chats can't be read here until they're back."
        confirmLabel="Delete copies"
        busyLabel="Deleting…"
        danger
        onConfirm={async () => {
          try {
            await clearLocalHistory();
          } catch (e) {
            toastError(errorText(e));
            throw e;
          } finally {
            void refetch();
          }
        }}
      />
    </SettingsSection>
  );
}

function PrivacySection() {
  const state = useStore(telemetryStore, (s) => s.state);
  const [busy, setBusy] = useState(false);
  if (state === null) return null;
  const change = async (patch: { crashReports?: boolean; usage?: boolean }) => {
    setBusy(true);
    try {
      await setTelemetry(patch);
    } catch (e) {
      toastError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <SettingsSection title="Privacy">
      <SwitchRow
        label="Send crash reports"
        hint="Errors and crashes from this app and this machine's gateway: the error, where in the code, OS and version. Never prompts, chats, files, paths or names."
        on={state.crash_reports}
        disabled={busy}
        onToggle={(v) => void change({ crashReports: v })}
      />
      <SettingsRow
        label="Share anonymous usage data"
        hint="Counts of a few actions (app opened, machine added, chat started, turn finished, agent installed, signed in) with the agent's name. No content, tied to a random install id."
        last
      >
        <Switch label="Share anonymous usage data" on={state.usage} disabled={busy} onToggle={(v) => void change({ usage: v })} />
      </SettingsRow>
    </SettingsSection>
  );
}

function AboutSection({ onOpenShortcuts }: GeneralTabProps) {
  const appVersion = useAppVersion();
  const reset = () => {
    const state = settingsStore.getState();
    const saved: Partial<Settings> = {};
    for (const key of Object.keys(defaultSettings()) as Array<keyof Settings>) Object.assign(saved, { [key]: state[key] });
    settingsStore.getState().reset();
    toast("Options reset to defaults", { label: "Undo", onClick: () => settingsStore.getState().update(saved) });
  };
  return (
    <SettingsSection title="About">
      {!isPhoneOrTablet && (
        <button
          type="button"
          onClick={onOpenShortcuts}
          className="flex min-h-12 w-full items-center gap-2 border-t border-cx-border-soft py-2 text-left text-[13px] text-cx-text hover:bg-cx-chip"
        >
          <Keyboard aria-hidden className="size-4 text-cx-text-3" />
          <span className="flex-1">Keyboard shortcuts</span>
          <kbd className="font-mono text-[12px] text-cx-text-3">{shortcutLabel("⌘/")}</kbd>
        </button>
      )}
      <div className="flex min-h-12 items-center gap-2 border-t border-cx-border-soft py-2 text-[13px]">
        <span className="text-cx-text">Kestrane</span>
        {appVersion !== null && appVersion !== "" && <span className="font-mono text-[12px] text-cx-text-2">{appVersion}</span>}
        <span className="ml-auto text-[12px] text-cx-text-3">{isPhoneOrTablet ? "Mobile client" : "Desktop client"}</span>
      </div>
      <SettingsRow label="Reset to defaults" hint="Every preference here, notifications included." last>
        <SettingsButton onClick={reset}>Reset</SettingsButton>
      </SettingsRow>
    </SettingsSection>
  );
}
