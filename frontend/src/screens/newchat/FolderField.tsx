// The folder field: a text input that is also a combo box over the projects. Unfocused, it shows
// the project's label and its shortened path instead of the raw text.

import { Check } from "lucide-react";
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import type { RecentProject } from "../../model/chatlist/groups";
import { projectKey } from "../../platform/gateway/keys";
import { ShortPath } from "./shortPath";

export type FolderFieldProps = {
  value: string;
  onChange: (text: string) => void;
  projects: readonly RecentProject[];
  selectedHostId: string | null;
  showMachine: boolean;
  onPick: (project: RecentProject) => void;
  children?: ReactNode;
};

/** The projects whose path or label holds `query`, any case; all of them for an empty query. */
export function filterProjects(projects: readonly RecentProject[], query: string): RecentProject[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [...projects];
  return projects.filter((p) => p.workspacePath.toLowerCase().includes(q) || p.label.toLowerCase().includes(q));
}

/** The project the text names: by project key with a machine chosen, else by path. */
export function currentProject(projects: readonly RecentProject[], text: string, hostId: string | null): RecentProject | undefined {
  const path = text.trim();
  if (path === "") return undefined;
  if (hostId !== null) return projects.find((p) => projectKey(p.hostId, p.workspacePath) === projectKey(hostId, path));
  return projects.find((p) => p.workspacePath === path);
}

export function FolderField({ value, onChange, projects, selectedHostId, showMachine, onPick, children }: FolderFieldProps) {
  const [focused, setFocused] = useState(false);
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState<string | null>(null);
  const [active, setActive] = useState(-1);
  const listId = useId();
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const shown = useMemo(() => filterProjects(projects, filter ?? ""), [projects, filter]);
  const current = currentProject(projects, value, selectedHostId);
  const listOpen = open && shown.length > 0;

  useEffect(() => {
    if (!listOpen || active < 0) return;
    list.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView({ block: "nearest" });
  }, [active, listOpen]);

  const pick = (project: RecentProject) => {
    setOpen(false);
    setActive(-1);
    onPick(project);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      if (!open) {
        setFilter(null);
        setOpen(true);
        return;
      }
      const n = shown.length;
      if (n === 0) return;
      if (event.key === "ArrowDown") setActive((a) => (a < 0 ? 0 : (a + 1) % n));
      else setActive((a) => (a < 0 ? n - 1 : (a - 1 + n) % n));
    } else if (event.key === "Enter" && listOpen && active >= 0) {
      event.preventDefault();
      const project = shown[active];
      if (project !== undefined) pick(project);
    } else if (event.key === "Escape" && open) {
      event.preventDefault();
      event.stopPropagation();
      setOpen(false);
    }
  };

  return (
    <div className="relative flex min-w-0 items-center">
      <input
        ref={input}
        role="combobox"
        aria-label="Folder"
        aria-expanded={listOpen}
        aria-controls={listId}
        aria-autocomplete="list"
        aria-activedescendant={listOpen && active >= 0 ? `${listId}-${active}` : undefined}
        placeholder="/path/to/repo"
        spellCheck={false}
        autoComplete="off"
        value={value}
        onChange={(event) => {
          onChange(event.target.value);
          setFilter(event.target.value);
          setActive(-1);
          setOpen(true);
        }}
        onClick={() => {
          setFilter(null);
          setOpen(true);
        }}
        onFocus={() => setFocused(true)}
        onBlur={() => {
          setFocused(false);
          setOpen(false);
          setActive(-1);
        }}
        onKeyDown={onKeyDown}
        className={`h-9 w-full min-w-0 rounded-lg border border-cx-card-border bg-cx-card pl-3 pr-9 text-[13px] outline-none focus:border-cx-blue ${
          !focused && value !== "" ? "text-transparent" : ""
        }`}
      />
      {!focused && value !== "" && (
        <span aria-hidden="true" data-folder-shown className="pointer-events-none absolute inset-y-0 left-3 right-9 flex min-w-0 items-center gap-1.5 text-[13px]">
          {current !== undefined && <span className="shrink-0 font-medium">{current.label}</span>}
          <ShortPath path={value.trim()} className={current !== undefined ? "text-cx-text-3" : ""} />
        </span>
      )}
      <div className="absolute inset-y-0 right-1 flex items-center">{children}</div>
      {listOpen && (
        <div
          ref={list}
          id={listId}
          role="listbox"
          aria-label="Projects"
          className="absolute left-0 top-full z-40 mt-1 max-h-[300px] w-[440px] max-w-[calc(100vw-32px)] overflow-y-auto rounded-[10px] border border-cx-card-border bg-cx-card p-1 shadow-cx-pop"
        >
          <p className="px-2 py-1 text-[11.5px] font-medium text-cx-text-3">Projects</p>
          {shown.map((project, index) => {
            const isCurrent = current !== undefined && projectKey(current.hostId, current.workspacePath) === projectKey(project.hostId, project.workspacePath);
            return (
              <div
                key={projectKey(project.hostId, project.workspacePath)}
                id={`${listId}-${index}`}
                role="option"
                aria-selected={index === active}
                data-index={index}
                onMouseEnter={() => setActive(index)}
                // Before the input's blur closes the list.
                onMouseDown={(event) => {
                  event.preventDefault();
                  pick(project);
                }}
                className={`flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-[13px] ${index === active ? "bg-cx-chip" : ""}`}
              >
                <span className="shrink-0 font-medium">{project.label}</span>
                <ShortPath path={project.workspacePath} className="flex-1 text-cx-text-3" />
                {showMachine && <span className="shrink-0 text-[12px] text-cx-text-3">{project.hostLabel}</span>}
                {isCurrent && <Check aria-hidden="true" className="size-3.5 shrink-0" />}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
