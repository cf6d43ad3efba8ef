// The "Goal" section of a chat's side panel: the goal the agent keeps working towards and how far
// it got, or how to set one.

import type { Goal } from "../../model/transcript/types";
import { Button } from "../../ui/controls/Button";
import { Tooltip } from "../../ui/controls/Tooltip";
import { formatDuration } from "../../shared/time/words";
import { formatTokens } from "../../shared/figures";
import { goalStatusWord } from "./changes";

export type GoalSectionProps = { goal: Goal | null; canSetGoal: boolean; onClear?: () => void; clearing?: boolean };

export function GoalSection({ goal, canSetGoal, onClear, clearing = false }: GoalSectionProps) {
  if (goal === null && !canSetGoal) return null;
  const status = typeof goal?.status === "string" ? goal.status : "";
  const word = `Goal ${goalStatusWord(status)}`;
  const rows: [string, string][] = [];
  if (goal !== null) {
    if (typeof goal.iterations === "number") rows.push(["Checked", goal.iterations === 0 ? "not yet" : `${goal.iterations} ${goal.iterations === 1 ? "turn" : "turns"}`]);
    if (typeof goal.tokens_used === "number")
      rows.push(["Tokens", typeof goal.token_budget === "number" && goal.token_budget > 0 ? `${formatTokens(goal.tokens_used)} / ${formatTokens(goal.token_budget)}` : formatTokens(goal.tokens_used)]);
    if (typeof goal.time_used_seconds === "number") rows.push(["Time", formatDuration(goal.time_used_seconds * 1000)]);
  }
  return (
    <section aria-label="Goal" className="border-b border-cx-border-soft px-3 py-3 text-[12.5px]">
      <h2 className="mb-2 flex items-center text-[12px] font-semibold tracking-wide text-cx-text-3 uppercase">
        Goal
        <span className="flex-1" />
        {goal !== null && onClear !== undefined && (
          <Button size={24} className="normal-case" disabled={clearing} onClick={onClear}>
            {clearing ? "Clearing…" : "Clear"}
          </Button>
        )}
      </h2>
      {goal === null ? (
        <p className="text-cx-text-2">
          No goal set. Type <code className="font-mono">/goal &lt;objective&gt;</code> in the composer and the agent keeps working until it’s met.
        </p>
      ) : (
        <>
          <Tooltip content={word}>
            <p className="flex items-center gap-1.5">
              <span aria-hidden="true" className={`size-2 rounded-full ${status === "active" ? "bg-cx-blue" : "bg-cx-muted"}`} />
              {word}
            </p>
          </Tooltip>
          <p className="mt-1 whitespace-pre-wrap">{goal.objective}</p>
          {rows.length > 0 && (
            <dl className="mt-1 grid grid-cols-[auto_1fr] gap-x-3 text-cx-text-2">
              {rows.map(([label, value]) => (
                <div key={label} className="contents">
                  <dt>{label}</dt>
                  <dd className="tabular-nums">{value}</dd>
                </div>
              ))}
            </dl>
          )}
          {typeof goal.last_reason === "string" && goal.last_reason !== "" && (
            <Tooltip content="What the agent’s last goal check said">
              <p className="mt-1 text-cx-text-3">Last check: {goal.last_reason}</p>
            </Tooltip>
          )}
        </>
      )}
    </section>
  );
}
