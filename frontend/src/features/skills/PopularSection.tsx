// "Popular": the fixed catalogue of skills by publisher, each installable with one press on one
// machine (the sync then carries it to the others).

import { Check, Download } from "lucide-react";
import { useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { openExternal } from "../../platform/bridge/links";
import { IconButton, LinkButton } from "../../ui/controls/Button";
import { Spinner } from "../../ui/controls/indicators";
import { useNarrow } from "../../ui/controls/media";
import { SettingsSection } from "../../ui/controls/Settings";
import { Tooltip } from "../../ui/controls/Tooltip";
import { CATALOGUE, catalogueSource, PUBLISHERS, repoUrl, type CatalogueSkill } from "./catalogue";
import { Choice } from "./Choice";
import { fetchAndInstallAll } from "./fetchJob";
import { useStoreSkillsList } from "./hooks";
import { defaultMachine } from "./InstallDialog";
import type { Machine } from "./model";

export type PopularSectionProps = {
  /** The machines whose skills list arrived. */
  machines: readonly Machine[];
  /** Skill names that some machine's list holds. */
  installed: ReadonlySet<string>;
  refresh: () => Promise<void>;
};

export function PopularSection({ machines, installed, refresh }: PopularSectionProps) {
  const narrow = useNarrow();
  const storeList = useStoreSkillsList();
  const [publisher, setPublisher] = useState(PUBLISHERS[0]?.title ?? "");
  const [installing, setInstalling] = useState<ReadonlySet<string>>(new Set());
  const [errors, setErrors] = useState<Record<string, string>>({});
  if (machines.length === 0) return null;
  const host = defaultMachine(machines);
  const shown = PUBLISHERS.find((p) => p.title === publisher) ?? PUBLISHERS[0];

  const install = async (entry: CatalogueSkill) => {
    setInstalling((before) => new Set(before).add(entry.name));
    setErrors(({ [entry.name]: _dropped, ...rest }) => rest);
    try {
      storeList(host, await fetchAndInstallAll(host, catalogueSource(entry)));
      void refresh();
    } catch (e) {
      setErrors((before) => ({ ...before, [entry.name]: errorText(e) }));
    } finally {
      setInstalling((before) => {
        const next = new Set(before);
        next.delete(entry.name);
        return next;
      });
    }
  };

  const options = PUBLISHERS.map((p) => ({ value: p.title, label: p.title }));
  return (
    <SettingsSection title="Popular">
      <div className="mt-1 flex flex-wrap items-center gap-2">
        {narrow ? (
          <select
            aria-label="Publisher"
            className="rounded-[6px] border border-cx-border bg-cx-canvas px-1 py-0.5 text-[12.5px]"
            value={publisher}
            onChange={(event) => setPublisher(event.target.value)}
          >
            {options.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        ) : (
          <Choice label="Publisher" options={options} value={publisher} onChange={setPublisher} />
        )}
        {shown !== undefined && (
          <LinkButton onClick={() => void openExternal(repoUrl(shown.repo))}>{shown.repo}</LinkButton>
        )}
      </div>
      {shown !== undefined && <p className="mt-1 text-[12px] text-cx-text-3">{shown.about}</p>}
      <ul className="mt-2 grid grid-cols-2 gap-2 max-sm:grid-cols-1" aria-label="Popular skills">
        {CATALOGUE.filter((entry) => entry.publisher === shown?.title).map((entry) => {
          const busy = installing.has(entry.name);
          const error = errors[entry.name];
          return (
            <li key={entry.name} data-testid="popular-skill" className="flex items-start gap-2 rounded-md border border-cx-border-soft p-2">
              <div className="min-w-0 flex-1">
                <div className="text-[12.5px] font-medium text-cx-text">{entry.name}</div>
                <div className={`text-[12px] ${error !== undefined ? "text-cx-red" : "text-cx-text-3"}`}>{error ?? entry.summary}</div>
              </div>
              {installed.has(entry.name) ? (
                <Tooltip content="Installed">
                  <span tabIndex={0} role="img" aria-label="Installed" className="inline-flex size-6 items-center justify-center text-cx-green">
                    <Check className="size-3.5" aria-hidden />
                  </span>
                </Tooltip>
              ) : (
                <Tooltip content="Install" disabled={busy || host === ""}>
                  <IconButton
                    variant="square"
                    size={24}
                    tone="text-2"
                    label={`Install ${entry.name}`}
                    disabled={busy || host === ""}
                    onClick={() => void install(entry)}
                  >
                    {busy ? <Spinner className="size-3" /> : <Download className="size-3.5" aria-hidden />}
                  </IconButton>
                </Tooltip>
              )}
            </li>
          );
        })}
      </ul>
    </SettingsSection>
  );
}
