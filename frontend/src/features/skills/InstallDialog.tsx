// "Add from link": fetch skills from a GitHub link, a git URL or a folder path on one machine, pick
// what was found, and install it; the sync then carries it to every other machine.

import { useEffect, useRef, useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { skillsInstall } from "../../platform/gateway/request";
import { Button } from "../../ui/controls/Button";
import { DialogStep, ModalDialog } from "../../ui/controls/ModalDialog";
import { PUBLISHERS, repoUrl } from "./catalogue";
import type { FetchJob } from "../../model/skills/decode";
import { FIELD } from "./Dialog";
import { fetchSkills, installable } from "./fetchJob";
import { useStoreSkillsList } from "./hooks";
import { atStart, type Machine } from "./model";

export type InstallDialogProps = {
  open: boolean;
  onClose: () => void;
  /** The machines whose skills list arrived. */
  machines: readonly Machine[];
  refresh: () => Promise<void>;
};

/** This computer's gateway when it is among `machines`, else the first. */
export function defaultMachine(machines: readonly Machine[]): string {
  return machines.find((m) => m.id === "local")?.id ?? machines[0]?.id ?? "";
}

const PLACEHOLDER = repoUrl(PUBLISHERS[0]?.repo ?? "").replace(/^https?:\/\//, "");

export function InstallDialog({ open, onClose, machines, refresh }: InstallDialogProps) {
  const storeList = useStoreSkillsList();
  const [source, setSource] = useState("");
  const [chosen, setChosen] = useState<string | null>(null);
  const [looking, setLooking] = useState(false);
  // A job lives on the machine that fetched it: its install goes there even when the choice changed since.
  const [found, setFound] = useState<{ job: FetchJob; host: string } | null>(null);
  const job = found?.job ?? null;
  const [picked, setPicked] = useState<ReadonlySet<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);

  const host = chosen !== null && machines.some((m) => m.id === chosen) ? chosen : defaultMachine(machines);
  const entries = job?.found ?? [];
  const ready = job === null ? [] : installable(job);

  // A find that ends after the dialog was emptied or the source changed is dropped.
  const generation = useRef(0);
  // Leaving the tab drops a find in progress too.
  useEffect(
    () => () => {
      generation.current += 1;
    },
    [],
  );
  const reset = () => {
    generation.current += 1;
    setSource("");
    setChosen(null);
    setFound(null);
    setPicked(new Set());
    setError(null);
    setInstallError(null);
  };
  const close = () => {
    if (installing) return;
    reset();
    onClose();
  };

  const find = async () => {
    const fetchedOn = host;
    const mine = ++generation.current;
    setLooking(true);
    setError(null);
    setFound(null);
    setPicked(new Set());
    try {
      const done = await fetchSkills(fetchedOn, source.trim(), undefined, () => mine === generation.current);
      if (mine !== generation.current) return;
      setFound({ job: done, host: fetchedOn });
      const can = installable(done);
      if (can.length === 1 && can[0] !== undefined) setPicked(new Set([can[0].path]));
    } catch (e) {
      if (mine === generation.current) setError(errorText(e));
    } finally {
      setLooking(false);
    }
  };

  const install = async () => {
    if (found === null) return;
    const { job: fetched, host: fetchedOn } = found;
    setInstalling(true);
    setInstallError(null);
    try {
      const answer = await skillsInstall(fetchedOn, fetched.id, entries.filter((e) => picked.has(e.path)).map((e) => e.path));
      storeList(fetchedOn, answer);
      void refresh();
      setInstalling(false);
      reset();
      onClose();
    } catch (e) {
      setInstalling(false);
      setInstallError(errorText(e));
    }
  };

  const toggle = (path: string) =>
    setPicked((before) => {
      const next = new Set(before);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  const allPicked = ready.length > 0 && ready.every((e) => picked.has(e.path));
  const count = picked.size;

  return (
    <ModalDialog
      width={480}
      open={open}
      busy={installing}
      onClose={close}
      title="Install a skill"
      description="It's installed on every machine and linked into each agent there that reads skills."
    >
      <DialogStep n={1} title="Paste a GitHub link, a git URL or a folder path." done={ready.length > 0}>
        <form
          className="flex gap-2"
          onSubmit={(event) => {
            event.preventDefault();
            if (source.trim() !== "" && host !== "" && !looking) void find();
          }}
        >
          <input
            aria-label="Skill source"
            className={FIELD}
            value={source}
            placeholder={PLACEHOLDER}
            spellCheck={false}
            autoComplete="off"
            onChange={(event) => {
              generation.current += 1;
              setSource(event.target.value);
              setFound(null);
              setPicked(new Set());
              setError(null);
            }}
          />
          <Button type="submit" size={28} disabled={source.trim() === "" || host === "" || looking}>
            {looking ? "Looking…" : "Find"}
          </Button>
        </form>
        {machines.length > 1 && (
          <label className="flex items-center gap-2 text-[12.5px] text-cx-text-2">
            Fetch on
            <select className="rounded-[6px] border border-cx-border bg-cx-canvas px-1 py-0.5" value={host} onChange={(event) => setChosen(event.target.value)}>
              {machines.map((m) => (
                <option key={m.id} value={m.id}>
                  {atStart(m)}
                </option>
              ))}
            </select>
            <span className="text-cx-text-3">(a folder path is read there)</span>
          </label>
        )}
        {error !== null && (
          <p role="alert" className="text-[12.5px] text-cx-red">
            {error}
          </p>
        )}
      </DialogStep>
      {job !== null && (
        <DialogStep n={2} title={entries.length === 1 ? "Found one skill." : `Found ${entries.length} skills. Pick the ones to install.`}>
          {ready.length > 1 && (
            <label className="flex items-center gap-2 text-[12.5px]">
              <input
                type="checkbox"
                checked={allPicked}
                onChange={() => setPicked(allPicked ? new Set() : new Set(ready.map((e) => e.path)))}
              />
              Select all
            </label>
          )}
          <ul className="max-h-[260px] overflow-y-auto">
            {entries.map((entry) => {
              const problem = entry.problem !== null && entry.problem !== "" ? entry.problem : null;
              return (
                <li key={entry.path} className="py-1">
                  <label className="flex items-start gap-2">
                    <input
                      type="checkbox"
                      className="mt-0.5"
                      aria-label={entry.name || entry.path}
                      disabled={problem !== null}
                      checked={picked.has(entry.path)}
                      onChange={() => toggle(entry.path)}
                    />
                    <span className="min-w-0">
                      <span className="block text-[12.5px] font-medium">{entry.name || entry.path}</span>
                      <span className={`line-clamp-2 text-[12px] ${problem !== null ? "text-cx-orange" : "text-cx-text-3"}`}>
                        {problem ?? entry.description}
                      </span>
                    </span>
                  </label>
                </li>
              );
            })}
          </ul>
        </DialogStep>
      )}
      {installError !== null && (
        <p role="alert" className="text-[12.5px] text-cx-red">
          {installError}
        </p>
      )}
      <div className="flex justify-end gap-2">
        <Button size={28} disabled={installing} onClick={close}>
          Cancel
        </Button>
        <Button size={28} variant="primary" disabled={entries.length === 0 || count === 0 || installing} onClick={() => void install()}>
          {installing ? "Installing…" : count > 1 ? `Install ${count} skills` : "Install"}
        </Button>
      </div>
    </ModalDialog>
  );
}
