// "In your agents": the skills found in agents' folders or brought by their plugins, with a "+" that
// makes one a managed skill, shared with every agent on every machine.

import { useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { skillsAdopt } from "../../platform/gateway/request";
import { SettingsSection } from "../../ui/controls/Settings";
import { chipKey, FoundGroups } from "./FoundSkills";
import { useStoreSkillsList } from "./hooks";
import type { FoundChip, FoundGroup } from "./model";

export function AgentSkillsSection({ groups, refresh }: { groups: readonly FoundGroup[]; refresh: () => Promise<void> }) {
  const storeList = useStoreSkillsList();
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (groups.length === 0) return null;

  const share = async (chip: FoundChip) => {
    if (chip.shareFrom === null || running !== null) return;
    setRunning(chipKey(chip));
    setError(null);
    try {
      storeList(chip.machine, await skillsAdopt(chip.machine, chip.name, chip.shareFrom));
      void refresh();
    } catch (e) {
      setError(`${chip.name}: ${errorText(e)}`);
    } finally {
      setRunning(null);
    }
  };

  return (
    <SettingsSection title="In your agents" subtitle="+ shares one with every agent">
      <FoundGroups groups={groups} share={{ running, onShare: (chip) => void share(chip) }} />
      {error !== null && (
        <p role="alert" className="mt-2 text-[12px] text-cx-red">
          {error}
        </p>
      )}
    </SettingsSection>
  );
}
