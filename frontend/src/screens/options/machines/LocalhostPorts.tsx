// The Machines tab's settings for forwarding agents' ports to this computer: the automatic
// forwarding switch and, per machine, the ports it never forwards.

import { isPhoneOrTablet } from "../../../platform/bridge/platform";
import type { HostRecord } from "../../../platform/bridge/types";
import { useStore } from "../../../shared/store";
import { portSettings } from "../../../platform/storage/stores";
import { SettingsButton, SettingsRow, SettingsSection } from "../../../ui/controls/Settings";
import { Switch } from "../../../ui/controls/Switch";
import { ignoredPortRows } from "./model";

export function LocalhostPorts({ hosts }: { hosts: readonly HostRecord[] }) {
  const autoForward = useStore(portSettings, (s) => s.autoForward);
  const ignored = useStore(portSettings, (s) => s.ignored);
  const rows = ignoredPortRows(ignored, hosts);
  const unignore = (hostId: string, port: number) => {
    const current = portSettings.getState().ignored[hostId] ?? [];
    portSettings.getState().setIgnored(
      hostId,
      current.filter((p) => p !== port),
    );
  };
  return (
    <SettingsSection title="Localhost ports">
      <SettingsRow
        label="Forward agents' ports to localhost automatically"
        hint={`A server an agent starts on a paired machine opens on the same port here, while Kestrane is ${isPhoneOrTablet ? "in front" : "open"}.`}
        last={rows.length === 0}
      >
        <Switch
          label="Forward agents' ports to localhost automatically"
          on={autoForward}
          onToggle={(on) => portSettings.getState().setAutoForward(on)}
        />
      </SettingsRow>
      {rows.map((row, i) => (
        <SettingsRow key={row.hostId} label={`Never forwarded from ${row.label}`} last={i === rows.length - 1} stack>
          <span className="flex flex-wrap items-center gap-3">
            {row.ports.map((port) => (
              <span key={port} className="inline-flex items-center gap-1">
                <span className="font-mono text-[12.5px] text-cx-text">:{port}</span>
                <SettingsButton quiet aria-label={`Forward :${port} from ${row.label} again`} onClick={() => unignore(row.hostId, port)}>
                  Remove
                </SettingsButton>
              </span>
            ))}
          </span>
        </SettingsRow>
      ))}
    </SettingsSection>
  );
}
