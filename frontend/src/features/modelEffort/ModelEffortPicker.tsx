// The model and effort control of the composer's control row (also on the new-chat screen): a
// trigger with the model's label and the effort, and a menu with a searchable model list and the
// agent's efforts.

import * as Menu from "@radix-ui/react-dropdown-menu";
import { ChevronDown } from "lucide-react";
import { useMemo, useRef, useState, type KeyboardEvent } from "react";
import { useBackClose } from "../../model/nav/overlay";
import { Tooltip } from "../../ui/controls/Tooltip";
import { capitalise, groupByProvider, modelLabel, searchModels } from "./modelLabels";
import { modelOptionsOf } from "./overrides";

export type PickerCapabilities = {
  set_model?: unknown;
  model_options?: unknown;
  set_effort?: unknown;
  efforts?: unknown;
} | null;

export type ModelEffortPickerProps = {
  capabilities: PickerCapabilities;
  model: string | null;
  modelLabel?: string | null;
  effort: string | null;
  onSetModel: (value: string) => void;
  onSetEffort: (value: string) => void;
  fallbackLabel?: string;
  note?: string;
};

const itemClass = "flex h-7 cursor-default items-center gap-2 rounded-md px-2 text-[13px] outline-none data-[highlighted]:bg-cx-chip";
const contentClass = "z-50 rounded-[10px] border border-cx-card-border bg-cx-card p-1 text-cx-text shadow-cx-pop";

function FreeEntry({ current, onSubmit }: { current: string | null; onSubmit: (v: string) => void }) {
  const [value, setValue] = useState("");
  return (
    <form
      className="p-1"
      onSubmit={(event) => {
        event.preventDefault();
        const trimmed = value.trim();
        if (trimmed !== "") onSubmit(trimmed);
      }}
    >
      <input
        aria-label="Model id"
        autoFocus
        value={value}
        placeholder={current ?? "Model id"}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => e.stopPropagation()}
        className="h-7 w-full rounded-md border border-cx-border bg-cx-card px-2 text-[13px] outline-none focus:border-cx-blue"
      />
    </form>
  );
}

function ModelList({
  options,
  current,
  onChoose,
}: {
  options: ReturnType<typeof modelOptionsOf>;
  current: string | null;
  onChoose: (value: string) => void;
}) {
  const [search, setSearch] = useState("");
  const searchField = useRef<HTMLInputElement>(null);
  const matches = useMemo(() => searchModels(options, search), [options, search]);
  const groups = useMemo(() => groupByProvider(matches), [matches]);
  const headed = groupByProvider(options).length > 1;

  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "ArrowDown") {
      event.preventDefault();
      (event.currentTarget.closest("[role=menu]")?.querySelector("[role=menuitemradio]") as HTMLElement | null)?.focus();
      return;
    }
    if (event.key === "Enter") {
      event.preventDefault();
      const first = matches[0];
      if (first !== undefined) onChoose(first.value);
      return;
    }
    // The menu's own type-ahead would take the letters.
    event.stopPropagation();
  };

  const onListKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.target === searchField.current) return;
    if (event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey) {
      event.preventDefault();
      setSearch((s) => s + event.key);
      searchField.current?.focus();
    } else if (event.key === "Backspace") {
      event.preventDefault();
      setSearch((s) => s.slice(0, -1));
      searchField.current?.focus();
    }
  };

  return (
    <div onKeyDown={onListKey}>
      <div className="p-1">
        <input
          ref={searchField}
          aria-label="Search models"
          placeholder="Search models"
          autoFocus
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          onKeyDown={onSearchKey}
          className="h-7 w-full rounded-md border border-cx-border bg-cx-card px-2 text-[13px] outline-none focus:border-cx-blue"
        />
      </div>
      <div className="max-h-[min(60vh,400px)] overflow-y-auto">
        {matches.length === 0 && <p className="px-2 py-1 text-[12.5px] text-cx-text-3">No matches</p>}
        <Menu.RadioGroup value={current ?? ""} onValueChange={onChoose}>
          {groups.map((group) => (
            <Menu.Group key={group.provider ?? ""}>
              {headed && <Menu.Label className="px-2 pt-1.5 pb-0.5 text-[11.5px] font-medium text-cx-text-3">{group.provider ?? "Other"}</Menu.Label>}
              {group.options.map((o) => (
                <Menu.RadioItem key={o.value} value={o.value} className={itemClass}>
                  <span className="w-3 text-cx-blue">
                    <Menu.ItemIndicator>✓</Menu.ItemIndicator>
                  </span>
                  <span className="min-w-0 truncate">{modelLabel(o, options)}</span>
                </Menu.RadioItem>
              ))}
            </Menu.Group>
          ))}
        </Menu.RadioGroup>
      </div>
    </div>
  );
}

export function ModelEffortPicker({
  capabilities,
  model,
  modelLabel: label,
  effort,
  onSetModel,
  onSetEffort,
  fallbackLabel,
  note = "Applies on the next turn.",
}: ModelEffortPickerProps) {
  const [open, setOpen] = useState(false);
  useBackClose(open, () => setOpen(false));
  const options = useMemo(() => modelOptionsOf(capabilities), [capabilities]);
  const efforts = Array.isArray(capabilities?.efforts) ? (capabilities.efforts as unknown[]).filter((e): e is string => typeof e === "string") : [];
  const modelSettable = capabilities?.set_model === true;
  const freeEntry = modelSettable && options.length === 0;
  const effortSettable = capabilities?.set_effort === true && efforts.length > 0;
  const shownLabel = label ?? (model !== null ? (options.find((o) => o.value === model)?.label ?? model) : null) ?? fallbackLabel ?? "Model";
  const effortText = effort !== null && effort !== "" ? capitalise(effort) : null;
  const tooltip = effortText === null ? shownLabel : `${shownLabel} ${effortText}`;
  const showModel = modelSettable || model !== null;
  const showEffort = effortSettable || effort !== null;

  const choose = (fn: (v: string) => void) => (value: string) => {
    fn(value);
    setOpen(false);
  };

  return (
    <Menu.Root open={open} onOpenChange={setOpen} modal={false}>
      <Tooltip content={tooltip}>
        <Menu.Trigger asChild>
          <button type="button" aria-label="Model and effort" className="inline-flex h-7 max-w-[300px] items-center gap-1 rounded-md px-2 text-[12.5px] text-cx-text-2 hover:bg-cx-chip">
            <span className="max-w-[220px] truncate">{shownLabel}</span>
            {effortText !== null && <span className="shrink-0 text-cx-text-3">{effortText}</span>}
            <ChevronDown aria-hidden="true" className="size-3 shrink-0" />
          </button>
        </Menu.Trigger>
      </Tooltip>
      <Menu.Portal>
        <Menu.Content side="top" align="end" sideOffset={4} collisionPadding={8} className={`${contentClass} w-[220px]`}>
          {!showModel && !showEffort && <p className="px-2 py-1.5 text-[12.5px] text-cx-text-3">This chat&apos;s agent hasn&apos;t reported a model.</p>}
          {showModel &&
            (modelSettable ? (
              <Menu.Sub>
                <Menu.SubTrigger className={itemClass}>
                  <span className="text-cx-text-3">Model</span>
                  <span className="ml-auto max-w-[120px] truncate">{shownLabel}</span>
                  <span aria-hidden="true" className="text-cx-text-3">
                    ›
                  </span>
                </Menu.SubTrigger>
                <Menu.Portal>
                  <Menu.SubContent sideOffset={4} collisionPadding={8} className={`${contentClass} w-[236px]`}>
                    {freeEntry ? <FreeEntry current={model} onSubmit={choose(onSetModel)} /> : <ModelList options={options} current={model} onChoose={choose(onSetModel)} />}
                    <Menu.Separator className="my-1 h-px bg-cx-border-soft" />
                    <p className="px-2 pb-1 text-[12px] text-cx-text-3">{note}</p>
                  </Menu.SubContent>
                </Menu.Portal>
              </Menu.Sub>
            ) : (
              <div className="flex h-7 items-center gap-2 px-2 text-[13px]">
                <span className="text-cx-text-3">Model</span>
                <span className="ml-auto max-w-[120px] truncate">{shownLabel}</span>
              </div>
            ))}
          {showEffort &&
            (effortSettable ? (
              <Menu.Sub>
                <Menu.SubTrigger className={itemClass}>
                  <span className="text-cx-text-3">Effort</span>
                  <span className="ml-auto">{effortText ?? ""}</span>
                  <span aria-hidden="true" className="text-cx-text-3">
                    ›
                  </span>
                </Menu.SubTrigger>
                <Menu.Portal>
                  <Menu.SubContent sideOffset={4} collisionPadding={8} className={`${contentClass} w-[190px]`}>
                    <Menu.RadioGroup value={effort ?? ""} onValueChange={choose(onSetEffort)}>
                      {efforts.map((e) => (
                        <Menu.RadioItem key={e} value={e} className={itemClass}>
                          <span className="w-3 text-cx-blue">
                            <Menu.ItemIndicator>✓</Menu.ItemIndicator>
                          </span>
                          {capitalise(e)}
                        </Menu.RadioItem>
                      ))}
                    </Menu.RadioGroup>
                    <Menu.Separator className="my-1 h-px bg-cx-border-soft" />
                    <p className="px-2 pb-1 text-[12px] text-cx-text-3">{note}</p>
                  </Menu.SubContent>
                </Menu.Portal>
              </Menu.Sub>
            ) : (
              <div className="flex h-7 items-center gap-2 px-2 text-[13px]">
                <span className="text-cx-text-3">Effort</span>
                <span className="ml-auto">{effortText}</span>
              </div>
            ))}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
