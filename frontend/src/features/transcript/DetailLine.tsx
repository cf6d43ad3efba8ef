// One detail of the transcript (a command, a thought, a tool call, a search...): a one-line summary
// that opens to its body, and the boxes of errors and notices, which have no line of their own.

import { ChevronRight } from "lucide-react";
import { memo, useEffect, useState, type ReactNode } from "react";
import { SafeLink } from "../../ui/markdown";
import { useTheme } from "../../ui/theme";
import { collaborationTool, isKnownItemType, payloadType, reasoningText } from "../../model/transcript/blocks";
import { isObject } from "../../shared/fields";
import type { ApprovalEntry, ItemEntry, TimelineEntry } from "../../model/transcript/types";
import { ansiSpans } from "./ansi";
import { JsonView } from "./JsonView";
import { firstLine } from "../../model/transcript/rows";

// Colour and cursor sequences of terminal output.
// eslint-disable-next-line no-control-regex
const ANSI_SGR = /\u001b\[[0-9;]*[A-Za-z]/g;

export type DotColour = "orange" | "blue" | "red" | "hollow";

const textOf = (value: unknown): string => (typeof value === "string" ? value : "");
const fileName = (path: string) => path.slice(path.lastIndexOf("/") + 1);

export const newerAppText = (kind: string) => `This item needs a newer app to display (kind: ${kind}).`;

/** Terminal output with its colours, or as it is when it holds no escape character. */
export function TerminalText({ text }: { text: string }) {
  const theme = useTheme();
  const spans = ansiSpans(text, theme);
  if (spans === null) return <>{text}</>;
  return (
    <>
      {spans.map((span, i) => (
        <span
          key={i}
          style={{
            color: span.color,
            fontWeight: span.bold ? 600 : undefined,
            opacity: span.dim ? 0.7 : undefined,
            fontStyle: span.italic ? "italic" : undefined,
            textDecoration: [span.underline ? "underline" : "", span.strike ? "line-through" : ""].join(" ").trim() || undefined,
          }}
        >
          {span.text}
        </span>
      ))}
    </>
  );
}

function OutputBox({ text }: { text: string }) {
  return (
    <pre className="mt-1 max-h-[288px] overflow-auto whitespace-pre-wrap break-words rounded-md bg-cx-console px-3 py-2 font-mono text-[12px] leading-5 text-cx-console-text">
      <TerminalText text={text} />
    </pre>
  );
}

function ToolBody({ payload }: { payload: Record<string, unknown> }) {
  const output = textOf(payload.output);
  return <JsonView value={payload.input} after={output === "" ? null : <OutputBox text={output} />} />;
}

type Line = { summary: ReactNode; body: ReactNode | null; dot: DotColour; label: string };

const quoted = (text: string) => `\u201c${text}\u201d`;

export type CollabToolText = (entry: ItemEntry) => string | null;

function itemLine(entry: ItemEntry, collabTool?: CollabToolText): Line | null {
  const p = entry.payload;
  const type = payloadType(entry);
  switch (type) {
    case "command_exec": {
      const output = textOf(p.output);
      const first = firstLine(output.replace(ANSI_SGR, ""));
      return {
        label: textOf(p.command),
        summary: (
          <>
            <span className="truncate font-mono text-[12.5px]">{textOf(p.command)}</span>
            {first !== "" && <span className="truncate text-cx-text-3">{first}</span>}
          </>
        ),
        body: output === "" ? null : <OutputBox text={output} />,
        dot: "hollow",
      };
    }
    case "reasoning": {
      const text = reasoningText(p);
      const first = firstLine(text);
      if (first === "") return null;
      return {
        label: first,
        summary: <span className="truncate text-cx-text-2 italic">{first}</span>,
        body: text.trim().length > first.length ? <p className="whitespace-pre-wrap text-cx-text-2">{text}</p> : null,
        dot: "hollow",
      };
    }
    case "tool_call": {
      const presentation = isObject(p.presentation) ? p.presentation : {};
      const name = textOf(p.name);
      const body = <ToolBody payload={p} />;
      const collab = collaborationTool(p.name, p.kind);
      if (collab !== null && collab !== "dispatch") {
        const label = collabTool?.(entry) ?? name;
        return { label, summary: <span className="truncate">{label}</span>, body, dot: "hollow" };
      }
      if (p.kind === "task") {
        const label = textOf(presentation.task_label) || name;
        const first = firstLine(textOf(p.output));
        return {
          label: `Sub-agent ${label}`,
          summary: (
            <>
              <span className="shrink-0 font-medium">Sub-agent</span>
              <span className="truncate">{label}</span>
              {first !== "" && <span className="truncate text-cx-text-3">{first}</span>}
            </>
          ),
          body,
          dot: entry.streaming ? "blue" : presentation.failed === true ? "red" : "hollow",
        };
      }
      const path = textOf(presentation.path);
      const query = textOf(presentation.query);
      const url = textOf(presentation.url);
      const command = textOf(presentation.command);
      let summary: ReactNode = <span className="truncate">{name}</span>;
      let label = name;
      if (p.kind === "read" && path !== "") label = `Read ${fileName(path)}`;
      else if (p.kind === "edit" && path !== "") label = `Edited ${fileName(path)}`;
      else if (p.kind === "search" && query !== "") label = `Searched ${quoted(query)}`;
      else if (p.kind === "fetch" && url !== "") label = `Fetched ${url}`;
      else if (p.kind === "exec" && command !== "") {
        label = command;
        summary = <span className="truncate font-mono text-[12.5px]">{command}</span>;
      }
      if (label !== name && !(p.kind === "exec" && command !== "")) summary = <span className="truncate">{label}</span>;
      return { label, summary, body, dot: "hollow" };
    }
    case "web_search": {
      const results = Array.isArray(p.results) ? p.results.filter(isObject) : [];
      const label = `Searched ${quoted(textOf(p.query))}`;
      return {
        label,
        summary: <span className="truncate">{label}</span>,
        body:
          results.length === 0 ? (
            <p className="text-cx-text-3">no results</p>
          ) : (
            <ul className="space-y-0.5">
              {results.map((r, i) => (
                <li key={i} className="truncate">
                  <SafeLink href={r.url}>{textOf(r.title) || textOf(r.url)}</SafeLink>
                </li>
              ))}
            </ul>
          ),
        dot: "hollow",
      };
    }
    case "todo_list": {
      const items = Array.isArray(p.items) ? p.items.filter(isObject) : [];
      const done = items.filter((i) => i.done === true).length;
      const label = `Updated todos (${done}/${items.length})`;
      return {
        label,
        summary: <span className="truncate">{label}</span>,
        body: (
          <ul className="space-y-0.5">
            {items.map((item, i) => (
              <li key={i} className={item.done === true ? "text-cx-text-3 line-through" : undefined}>
                {textOf(item.text)}
              </li>
            ))}
          </ul>
        ),
        dot: "hollow",
      };
    }
    case "plan": {
      const steps = Array.isArray(p.steps) ? p.steps.filter(isObject) : [];
      const label = `Proposed a plan (${steps.length} steps)`;
      return {
        label,
        summary: <span className="truncate">{label}</span>,
        body: (
          <ol className="list-decimal space-y-0.5 pl-5">
            {steps.map((step, i) => (
              <li key={i}>{textOf(step.text)}</li>
            ))}
          </ol>
        ),
        dot: "hollow",
      };
    }
    default: {
      const kind = isKnownItemType(type) ? (type as string) : (type ?? "unknown");
      const label = newerAppText(kind);
      return { label, summary: <span className="truncate">{label}</span>, body: <JsonView value={p} />, dot: "hollow" };
    }
  }
}

export type ApprovalRenderer = (entry: ApprovalEntry, options: { readOnly: boolean }) => ReactNode;

function approvalLine(entry: ApprovalEntry, renderApproval: ApprovalRenderer | undefined): Line {
  const subject = typeof entry.request.subject === "string" ? entry.request.subject : "Approval";
  const label = entry.resolution !== undefined && entry.resolution !== "" ? `${subject} \u00b7 ${entry.resolution}` : subject;
  return {
    label,
    summary: <span className="truncate">{label}</span>,
    body: renderApproval?.(entry, { readOnly: true }) ?? <JsonView value={entry.request} />,
    dot: "orange",
  };
}

export function lineOf(entry: TimelineEntry, renderApproval?: ApprovalRenderer, collabTool?: CollabToolText): Line | null {
  switch (entry.kind) {
    case "item":
      return itemLine(entry, collabTool);
    case "approval":
      return approvalLine(entry, renderApproval);
    case "unknown": {
      const label = newerAppText(entry.method);
      return { label, summary: <span className="truncate">{label}</span>, body: <JsonView value={entry} />, dot: "hollow" };
    }
    default:
      return null;
  }
}

const DOTS: Record<DotColour, string> = {
  orange: "bg-cx-orange border-cx-orange",
  blue: "bg-cx-blue border-cx-blue",
  red: "bg-cx-red border-cx-red",
  hollow: "bg-cx-canvas border-cx-text-3",
};

export function RailDot({ colour }: { colour: DotColour }) {
  return <span aria-hidden="true" className={`absolute top-[9.5px] left-[-22px] size-[7px] rounded-full border ${DOTS[colour]}`} />;
}

/** The boxes of error items and notices, which stand without a summary line. */
export function EntryBox({ entry }: { entry: TimelineEntry }) {
  if (entry.kind === "notice") {
    const error = entry.level === "error";
    return (
      <div
        role={error ? "alert" : undefined}
        className={`rounded-md border px-3 py-2 text-[13px] ${error ? "border-cx-red bg-cx-red-tint text-cx-red" : "border-cx-border text-cx-text-2"}`}
      >
        {entry.message}
      </div>
    );
  }
  if (entry.kind === "item" && entry.payload.type === "error") {
    return (
      <div role="alert" className="rounded-md border border-cx-red bg-cx-red-tint px-3 py-2 text-[13px] text-cx-red">
        {textOf(entry.payload.message)}
      </div>
    );
  }
  return null;
}

export const boxed = (entry: TimelineEntry) => entry.kind === "notice" || (entry.kind === "item" && entry.payload.type === "error");

export type DetailLineProps = {
  entry: TimelineEntry;
  /** Draw the rail dot (lines inside the rail). */
  withDot: boolean;
  /** This line holds the current find match: it opens. */
  target: boolean;
  renderApproval?: ApprovalRenderer;
  collabTool?: CollabToolText;
};

export const DetailLine = memo(function DetailLine({ entry, withDot, target, renderApproval, collabTool }: DetailLineProps) {
  const [open, setOpen] = useState(target);
  useEffect(() => {
    if (target) setOpen(true);
  }, [target]);
  if (boxed(entry)) return <EntryBox entry={entry} />;
  const line = lineOf(entry, renderApproval, collabTool);
  if (line === null) return null;
  const expandable = line.body !== null;
  return (
    <div className="relative">
      {withDot && <RailDot colour={line.dot} />}
      <button
        type="button"
        aria-expanded={expandable ? open : undefined}
        disabled={!expandable}
        onClick={() => setOpen((o) => !o)}
        className="group flex h-[26px] w-full min-w-0 items-center gap-2 text-left text-[13px] text-cx-text-2 enabled:hover:text-cx-text disabled:cursor-default"
      >
        {line.summary}
        {expandable && (
          <ChevronRight
            aria-hidden="true"
            className={`size-3.5 shrink-0 text-cx-text-3 transition-transform ${open ? "rotate-90" : ""} opacity-0 group-hover:opacity-100 group-focus-visible:opacity-100 [@media(hover:none)]:opacity-100`}
          />
        )}
      </button>
      {open && expandable && <div className="pb-2 pl-1 text-[13px]">{line.body}</div>}
    </div>
  );
});
