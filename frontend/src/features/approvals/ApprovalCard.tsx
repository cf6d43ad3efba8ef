// The card of one approval request in the conversation: what the agent wants to do (a command, a
// file write, a tool, a question, or something this page cannot draw), and the decision buttons.
// An interaction request is handed to the interaction card. The card never resolves itself: it
// turns neutral when the gateway reports the decision.

import type { ReactNode } from "react";
import { Button } from "../../ui/controls/Button";
import { Tooltip } from "../../ui/controls/Tooltip";
import { CancelTurnButton, CardFrame, CardStatus, PlainDiff } from "./CardParts";
import { InteractionCard } from "./InteractionCard";
import { argvOf, commandLine, interactionOf, kindLabel, unknownSubjectText } from "./subjects";
import {
  allowOnce,
  allowPersist,
  allowSession,
  cancelTurn,
  deny,
  type ApprovalCapabilities,
  type ApprovalSubject,
  type ApprovalSuggestion,
  type Decision,
} from "./types";

type Fields = Record<string, unknown>;

/** An approval request as the transcript holds it; its fields are read with care. */
export type ApprovalRequestLike = { id: string; subject?: unknown; reason?: unknown; suggestions?: unknown };

export type ApprovalCardProps = {
  request: ApprovalRequestLike;
  resolution?: string;
  capabilities: ApprovalCapabilities;
  busy?: boolean;
  error?: string;
  onRespond: (decision: Decision) => void;
  /** How a plan's message is drawn (the Markdown view). */
  renderMarkdown?: (text: string) => ReactNode;
};

const asSubject = (value: unknown): ApprovalSubject =>
  typeof value === "object" && value !== null && typeof (value as Fields).type === "string"
    ? (value as ApprovalSubject)
    : ({ type: "" } as ApprovalSubject);

const textOf = (value: unknown) => (typeof value === "string" ? value : "");

function suggestionsOf(value: unknown): ApprovalSuggestion[] {
  if (!Array.isArray(value)) return [];
  return value.filter((s): s is ApprovalSuggestion => typeof s === "object" && s !== null && typeof (s as Fields).label === "string");
}

function indentedJson(value: unknown): string {
  try {
    return JSON.stringify(value, null, 2) ?? String(value);
  } catch {
    return String(value);
  }
}

function SubjectBody({ subject }: { subject: ApprovalSubject }) {
  const s = subject as Fields;
  switch (subject.type) {
    case "command": {
      const cwd = textOf(s.cwd);
      return (
        <>
          <pre className="overflow-x-auto rounded-md bg-cx-console px-2.5 py-2 font-mono text-[12.5px] whitespace-pre-wrap text-cx-console-text">
            {commandLine(argvOf(subject))}
          </pre>
          {cwd !== "" && <p className="text-[12px] text-cx-text-3">in {cwd}</p>}
        </>
      );
    }
    case "file_write": {
      const diff = typeof s.diff === "object" && s.diff !== null ? (s.diff as Fields) : {};
      return (
        <>
          <p className="font-mono text-[12.5px] break-all">{textOf(s.path)}</p>
          {textOf(diff.unified) !== "" && <PlainDiff unified={textOf(diff.unified)} />}
        </>
      );
    }
    case "tool":
      return (
        <>
          <p className="font-mono text-[12.5px]">{textOf(s.name)}</p>
          <pre className="max-h-[160px] overflow-auto rounded-md bg-cx-chip px-2.5 py-2 font-mono text-[12px]">{indentedJson(s.input)}</pre>
        </>
      );
    case "question":
      return <p className="whitespace-pre-wrap">{textOf(s.prompt)}</p>;
    default:
      return (
        <>
          <p>{unknownSubjectText(subject)}</p>
          <pre className="max-h-[160px] overflow-auto rounded-md bg-cx-chip px-2.5 py-2 font-mono text-[12px]">{indentedJson(subject)}</pre>
        </>
      );
  }
}

export function ApprovalCard({ request, resolution, capabilities, busy = false, error, onRespond, renderMarkdown }: ApprovalCardProps) {
  const subject = asSubject(request.subject);
  const interaction = interactionOf(subject);
  const reason = textOf(request.reason);
  if (interaction !== null) {
    return (
      <InteractionCard
        key={request.id}
        stateKey={request.id}
        request={interaction}
        reason={reason}
        resolution={resolution}
        capabilities={capabilities}
        busy={busy}
        error={error}
        onRespond={onRespond}
        renderMarkdown={renderMarkdown}
      />
    );
  }
  const locked = resolution !== undefined || busy;
  const options = subject.type === "question" && Array.isArray((subject as Fields).options) ? ((subject as Fields).options as unknown[]) : [];
  const persist = capabilities != null && capabilities.persist_rules === true;
  return (
    <CardFrame title="Approval requested" kind={kindLabel(subject)} resolution={resolution} label="Approval requested">
      <SubjectBody subject={subject} />
      {reason !== "" && <p className="text-[12.5px] text-cx-text-2 italic">{reason}</p>}
      <div className="flex flex-wrap items-center gap-1.5 pt-1">
        {options
          .filter((o): o is string => typeof o === "string")
          .map((option) => (
            <Button key={option} size={26} disabled={locked} onClick={() => onRespond(allowOnce(option))}>
              {option}
            </Button>
          ))}
        <Button size={26} variant={locked ? "secondary" : "primary"} disabled={locked} onClick={() => onRespond(allowOnce())}>
          Allow once
        </Button>
        <Button size={26} disabled={locked} onClick={() => onRespond(allowSession())}>
          Allow always
        </Button>
        {persist &&
          suggestionsOf(request.suggestions).map((s, i) => (
            <Tooltip key={`${i}:${s.label}`} content="Persist this rule for future turns">
              <Button size={26} disabled={locked} onClick={() => onRespond(allowPersist(s.rule))}>
                {s.label}
              </Button>
            </Tooltip>
          ))}
        <Button size={26} disabled={locked} onClick={() => onRespond(deny())}>
          Deny
        </Button>
        <CancelTurnButton disabled={locked} capabilities={capabilities} onPress={() => onRespond(cancelTurn())} />
      </div>
      <CardStatus error={error} busy={busy} />
    </CardFrame>
  );
}
