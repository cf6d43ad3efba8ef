// The agent picker: the label row with the cycle keys, previous and next buttons around the menu
// trigger, and the agent menu (readiness order, agents not installed left out, "Sign in" for one
// that needs it, which turns the menu into that agent's sign-in view). The cycle keys are heard on
// the whole window.

import * as Menu from "@radix-ui/react-dropdown-menu";
import { Check, ChevronDown, ChevronLeft, ChevronRight } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { AgentSignInView } from "../../features/agents";
import { isMac, isPhoneOrTablet } from "../../platform/bridge/platform";
import { readinessOf, sortByReadiness, type Agent, type VozozorRow } from "../../model/agents/readiness";
import { isOverlayOpen } from "../../model/nav/overlay";
import { isComposingKey } from "../../model/shortcuts/keys";
import { Tooltip } from "../../ui/controls/Tooltip";
import { canCycle, cycleAgent, cycleList } from "./choices";

export type AgentPickerProps = {
  agents: readonly Agent[];
  rows: readonly VozozorRow[] | undefined;
  hostId: string | null;
  value: string;
  label: string;
  onValueChange: (id: string) => void;
};

const DOTS = { green: "bg-cx-green", orange: "bg-cx-orange", grey: "bg-cx-muted" } as const;
const TEXTS = { "text-2": "text-cx-text-2", orange: "text-cx-orange", "text-3": "text-cx-text-3" } as const;

const BACK_HINT = isMac ? "⌘<" : "Ctrl+<";
const NEXT_HINT = isMac ? "⌘>" : "Ctrl+>";

/** The step a key press asks for, or 0. */
export function cycleStep(event: Pick<KeyboardEvent, "key" | "code" | "metaKey" | "ctrlKey" | "shiftKey" | "altKey">, mac = isMac): 1 | -1 | 0 {
  if (event.altKey || !event.shiftKey) return 0;
  const modifier = mac ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
  if (!modifier) return 0;
  if (event.key === "<" || event.code === "Comma") return -1;
  if (event.key === ">" || event.code === "Period") return 1;
  return 0;
}

export function AgentMenuItems({
  agents,
  rows,
  value,
  onValueChange,
  onSignIn,
}: Omit<AgentPickerProps, "label" | "hostId"> & { onSignIn: ((id: string) => void) | undefined }) {
  const sorted = useMemo(() => sortByReadiness(agents, rows).filter((x) => x.readiness.kind !== "missing"), [agents, rows]);
  if (sorted.length === 0) return <p className="px-2 py-1 text-[13px] text-cx-text-3">No agents on this machine.</p>;
  return (
    <>
      {sorted.map(({ agent, readiness }) => {
        const name = agent.display_name ?? agent.id;
        if (readiness.kind === "signin") {
          return (
            <div key={agent.id} className="flex h-8 items-center gap-2 px-2 text-[13px]">
              <span className="w-3.5" />
              <span className="min-w-0 flex-1 truncate text-cx-text-3">{name}</span>
              <Menu.Item
                aria-label={`Sign in to ${name}`}
                onSelect={(event) => {
                  // The menu stays open and turns into the agent's sign-in view.
                  event.preventDefault();
                  onSignIn?.(agent.id);
                }}
                className="cursor-default rounded-md border border-cx-card-border px-2 py-0.5 text-[12px] outline-none data-[highlighted]:bg-cx-chip"
              >
                Sign in
              </Menu.Item>
            </div>
          );
        }
        const description = typeof agent.description === "string" ? agent.description : "";
        const tip = [description, readiness.detail].filter((t) => t !== "").join("\n");
        const item = (
          <Menu.Item
            key={agent.id}
            onSelect={() => onValueChange(agent.id)}
            className="flex h-8 cursor-default items-center gap-2 rounded-md px-2 text-[13px] outline-none data-[highlighted]:bg-cx-chip"
          >
            <span className="w-3.5">{agent.id === value && <Check aria-hidden="true" className="size-3.5" />}</span>
            <span className="min-w-0 flex-1 truncate">{name}</span>
            {readiness.kind !== "connected" && readiness.word !== "" && <span className={`shrink-0 text-[12px] ${TEXTS[readiness.text]}`}>{readiness.word}</span>}
            <span aria-hidden="true" className={`inline-block size-1.5 shrink-0 rounded-full ${DOTS[readiness.dot]}`} />
          </Menu.Item>
        );
        return tip === "" ? item : (
          <Tooltip key={agent.id} content={<span className="whitespace-pre-line">{tip}</span>} side="right">
            {item}
          </Tooltip>
        );
      })}
    </>
  );
}

export type AgentMenuProps = Omit<AgentPickerProps, "label"> & {
  /** "trigger": as wide as the picker that opens it; else at least 280 px. */
  fit?: "trigger";
};

/**
 * The agent menu's body: the list, or the sign-in view of one agent. It lives inside the menu's
 * content, so closing the menu returns it to the list.
 */
export function AgentMenuBody({ agents, rows, hostId, value, onValueChange, fit }: AgentMenuProps) {
  const [signingIn, setSigningIn] = useState<string | null>(null);
  const back = useRef<HTMLDivElement>(null);
  useEffect(() => {
    // The item that was focused is gone; the view takes the focus unless its card took it already.
    const view = back.current;
    if (signingIn !== null && view !== null && !view.contains(document.activeElement)) view.querySelector("button")?.focus();
  }, [signingIn]);
  if (signingIn !== null && hostId !== null) {
    return (
      <div ref={back}>
        <AgentSignInView hostId={hostId} vozozor={signingIn} onBack={() => setSigningIn(null)} />
      </div>
    );
  }
  return (
    <div className={`min-w-[280px] p-1 ${fit === "trigger" ? "w-[var(--radix-dropdown-menu-trigger-width)]" : ""}`}>
      <AgentMenuItems agents={agents} rows={rows} value={value} onValueChange={onValueChange} onSignIn={hostId === null ? undefined : setSigningIn} />
    </div>
  );
}

export function AgentPicker({ agents, rows, hostId, value, label, onValueChange }: AgentPickerProps) {
  const list = useMemo(() => cycleList(agents, rows), [agents, rows]);
  const cycling = canCycle(list, value);
  const step = (direction: 1 | -1) => {
    const next = cycleAgent(list, value, direction);
    if (next !== null) onValueChange(next);
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || isComposingKey(event) || isOverlayOpen()) return;
      const direction = cycleStep(event);
      if (direction === 0) return;
      if (document.querySelector('[role="dialog"],[role="alertdialog"],[role="menu"]') !== null) return;
      event.preventDefault();
      const next = cycleAgent(list, value, direction);
      if (next !== null) onValueChange(next);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [list, value, onValueChange]);

  const blocked = value !== "" && readinessOf(value, rows).blocks;
  return (
    <div className="flex min-w-0 flex-col gap-1">
      <div className="flex items-center gap-2 text-[12px] font-medium text-cx-text-2">
        <span>Agent</span>
        {cycling && !isPhoneOrTablet && (
          <span className="text-[11px] font-normal text-cx-text-3">
            {BACK_HINT} {NEXT_HINT}
          </span>
        )}
      </div>
      <div className="flex h-9 min-w-0 items-stretch rounded-lg border border-cx-card-border bg-cx-card">
        <Tooltip content={`Previous agent (${BACK_HINT})`}>
          <button type="button" aria-label="Previous agent" disabled={!cycling} onClick={() => step(-1)} className="flex w-7 shrink-0 items-center justify-center text-cx-text-3 enabled:hover:text-cx-text disabled:opacity-40">
            <ChevronLeft aria-hidden="true" className="size-3.5" />
          </button>
        </Tooltip>
        <Menu.Root>
          <Menu.Trigger asChild>
            <button
              type="button"
              aria-label={`Agent: ${label}`}
              disabled={hostId === null}
              className={`flex min-w-0 flex-1 items-center gap-1.5 px-1 text-left text-[13px] ${blocked ? "text-cx-orange" : ""}`}
            >
              <span className="min-w-0 flex-1 truncate" data-agent-label>
                {label}
              </span>
              <ChevronDown aria-hidden="true" className="size-3.5 shrink-0 text-cx-text-3" />
            </button>
          </Menu.Trigger>
          <Menu.Portal>
            <Menu.Content
              align="start"
              sideOffset={4}
              aria-label="Agents"
              className="z-50 rounded-[10px] border border-cx-card-border bg-cx-card text-cx-text shadow-cx-pop"
            >
              <AgentMenuBody agents={agents} rows={rows} hostId={hostId} value={value} onValueChange={onValueChange} fit="trigger" />
            </Menu.Content>
          </Menu.Portal>
        </Menu.Root>
        <Tooltip content={`Next agent (${NEXT_HINT})`}>
          <button type="button" aria-label="Next agent" disabled={!cycling} onClick={() => step(1)} className="flex w-7 shrink-0 items-center justify-center text-cx-text-3 enabled:hover:text-cx-text disabled:opacity-40">
            <ChevronRight aria-hidden="true" className="size-3.5" />
          </button>
        </Tooltip>
      </div>
    </div>
  );
}
