// The setup wizard's progress rail: the machines finished in this run, then the four steps of the
// current one with their state, and the agent bar both use.

import { Check } from "lucide-react";
import type { VozozorRow } from "../../model/agents/readiness";
import { Spinner } from "../../ui/controls/indicators";
import { Tooltip } from "../../ui/controls/Tooltip";
import { agentBar, agentSummary, railCaption, railSteps, type FinishedMachine, type Focus, type RailInput, type StepIcon } from "./model";

const BAR_COLOURS = { green: "bg-cx-green", orange: "bg-cx-orange", grey: "bg-cx-muted" } as const;

export function AgentBar({ rows }: { rows: readonly VozozorRow[] }) {
  const bar = agentBar(rows);
  if (bar.items.length === 0) return null;
  return (
    <span role="img" aria-label={bar.label} className="inline-flex shrink-0 items-center gap-0.5" data-testid="agent-bar">
      {bar.items.map((item) => (
        <span key={item.vozozor} data-colour={item.colour} className={`inline-block h-1.5 w-3 rounded-full ${BAR_COLOURS[item.colour]}`} />
      ))}
    </span>
  );
}

function StepMark({ icon, number }: { icon: StepIcon; number: number }) {
  const ring = "inline-flex size-[18px] shrink-0 items-center justify-center rounded-full text-[11px]";
  switch (icon) {
    case "done":
      return (
        <span className={`${ring} bg-cx-green text-white`}>
          <Check aria-hidden className="size-3" />
        </span>
      );
    case "current":
      return <span className={`${ring} bg-cx-inverse font-semibold text-cx-on-inverse`}>{number}</span>;
    case "working":
      return (
        <span className={ring}>
          <Spinner className="size-3.5" />
        </span>
      );
    case "error":
      return <span className={`${ring} border-[1.5px] border-cx-red`} />;
    case "attention":
      return <span className={`${ring} border-[1.5px] border-cx-orange`} />;
    case "todo":
      return <span className={`${ring} border-[1.5px] border-cx-border`} />;
  }
}

export type ProgressRailProps = {
  finished: readonly FinishedMachine[];
  /** The caption over the steps while no machine is chosen. */
  caption: { finished: number; openedLater: boolean; machineExists: boolean } | null;
  input: RailInput;
  onChooseAnother: () => void;
  onFocus: (focus: Focus) => void;
};

export function ProgressRail({ finished, caption, input, onChooseAnother, onFocus }: ProgressRailProps) {
  const steps = railSteps(input);
  const actions = [onChooseAnother, null, () => onFocus("vozozores"), () => onFocus("credentials")];
  return (
    <nav aria-label="Setup progress" className="flex w-[248px] shrink-0 flex-col gap-4 overflow-y-auto border-r border-cx-border-soft px-4 py-6">
      <h2 className="text-[11.5px] font-semibold tracking-wide text-cx-text-3 uppercase">Setup progress</h2>
      {finished.length > 0 && (
        <ul className="flex flex-col gap-3" aria-label="Machines set up">
          {finished.map((machine) => (
            <li key={machine.id} className="flex items-start gap-2">
              <Check aria-hidden className="mt-0.5 size-3.5 shrink-0 text-cx-green" />
              <div className="flex min-w-0 flex-col gap-1">
                <span className="truncate text-[13px] text-cx-text">{machine.label}</span>
                <span className="text-[12px] text-cx-text-3">{agentSummary(machine.vozozores)}</span>
                <AgentBar rows={machine.vozozores} />
              </div>
            </li>
          ))}
        </ul>
      )}
      {caption !== null && (
        <p className="text-[12px] font-medium text-cx-text-2">{railCaption(caption.finished, caption.openedLater, caption.machineExists)}</p>
      )}
      <ol className="flex flex-col gap-3">
        {steps.map((step, index) => {
          const action = step.clickable ? actions[index] : null;
          const body = (
            <>
              <StepMark icon={step.icon} number={index + 1} />
              <span className="flex min-w-0 flex-col text-left">
                <span className="text-[13px] text-cx-text">{step.title}</span>
                {step.sub !== null && (
                  <span className={`truncate text-[12px] text-cx-text-3 ${step.mono === true ? "font-mono" : ""}`}>{step.sub}</span>
                )}
              </span>
            </>
          );
          const button =
            action !== null && action !== undefined ? (
              <button type="button" onClick={action} className="flex w-full items-start gap-2 rounded-md hover:bg-cx-chip">
                {body}
              </button>
            ) : null;
          return (
            <li key={step.title} data-step={step.title} data-icon={step.icon}>
              {button === null ? (
                <div className="flex items-start gap-2">{body}</div>
              ) : step.tooltip === undefined ? (
                button
              ) : (
                <Tooltip content={step.tooltip}>{button}</Tooltip>
              )}
            </li>
          );
        })}
      </ol>
      <p className="mt-auto text-[12px] text-cx-text-3">
        You can set up more than one machine before finishing. Each one you finish is listed here.
      </p>
    </nav>
  );
}
