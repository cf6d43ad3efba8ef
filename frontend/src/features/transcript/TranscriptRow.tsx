// Drawing one row of the transcript: messages, rail rows (activity, edits, worked, working,
// elapsed) and details. Rows whose content another part of the screen owns (approval cards,
// agent-to-agent messages, child chats, edits blocks) are drawn by the renderers the screen gives,
// with a plain form of their own when it gives none.

import { FileText } from "lucide-react";
import { Fragment, memo, useState, type ReactNode } from "react";
import { ErrorBoundary, RowFailed } from "../../ui/controls/ErrorBoundary";
import { noHover } from "../../platform/bridge/platform";
import { decodeIssueReference, IssueReferenceChip } from "../../ui/issueLinks";
import { ImageView, MarkdownText, SafeLink, StreamingMarkdownText } from "../../ui/markdown";
import { isRasterType } from "../../ui/markdown/urls";
import { SlackReferenceChip } from "../../ui/slack/SlackReferenceChip";
import { decodeSlackReference } from "../../ui/slack/thread";
import { useNow, useSharedNow } from "../../shared/time/clocks";
import { formatDuration, timeAgo } from "../../shared/time/words";
import { needsAttention } from "../../model/transcript/blocks";
import { workedWords } from "../../model/transcript/text";
import type {
  AgentMessageBlock,
  ApprovalEntry,
  ChildBlock,
  ContentPart,
  EditsBlock,
  ItemEntry,
  Peer,
  TranscriptRowData,
  UserBlock,
} from "../../model/transcript/types";
import { DetailLine, EntryBox, boxed, newerAppText } from "./DetailLine";
import { JsonView } from "./JsonView";
import { splitAddresses } from "./plainText";
import { durationWords } from "./words";

/** What a child chat's messages last said. */
export type ChildState = { text: string | null; stoppedAtMs: number | null; running: boolean | null };

export type TranscriptRenderers = {
  /** An approval card; `readOnly` for resolved approvals inside activity groups. */
  approval?: (entry: ApprovalEntry, options: { readOnly: boolean }) => ReactNode;
  edits?: (block: EditsBlock) => ReactNode;
  agentMessage?: (block: AgentMessageBlock) => ReactNode;
  /** A child chat's card; `children` maps child session ids to their last message and stop time. */
  child?: (block: ChildBlock, children: ReadonlyMap<string, ChildState>) => ReactNode;
  /** A chat a message refers to. */
  chatReference?: (part: ContentPart) => ReactNode;
  /** The line of a collaboration tool call; null leaves the plain one. */
  collabTool?: (entry: ItemEntry) => string | null;
};

export type RowContext = {
  renderers: TranscriptRenderers;
  children: ReadonlyMap<string, ChildState>;
  sessionStartMs: number | null;
  sessionEndMs: number | null;
};

const textOf = (value: unknown): string => (typeof value === "string" ? value : "");

// Content parts.

function FileChip({ part }: { part: { path?: unknown; workspace_path?: unknown } }) {
  const path = textOf(part.path);
  const cut = path.lastIndexOf("/");
  const name = path.slice(cut + 1);
  const folder = cut > 0 ? path.slice(0, cut) : "";
  return (
    <span
      title={`${textOf(part.workspace_path)}/${path}`}
      className="inline-flex h-6 max-w-full items-center gap-1 rounded-md border border-cx-border px-1.5 text-[12px] text-cx-text-2"
    >
      <FileText className="size-3.5 shrink-0" aria-hidden="true" />
      <span className="shrink-0">{name}</span>
      {folder !== "" && <span className="truncate text-[11px] text-cx-text-3">{folder}</span>}
    </span>
  );
}

function Chip({ children }: { children: ReactNode }) {
  return (
    <span className="inline-flex h-6 max-w-full items-center gap-1 rounded-md border border-cx-border px-2 text-[12px] text-cx-text-2">
      <span className="truncate">{children}</span>
    </span>
  );
}

// References a message carries: each kind is read at the door and drawn by its own chip; one that
// does not read as its kind says so in its place, and the rest of the message still draws.
type ReferenceKind = { unreadable: string; chip: (part: unknown) => ReactNode | null };

const REFERENCE_KINDS: Record<"issue_reference" | "slack_reference", ReferenceKind> = {
  issue_reference: {
    unreadable: "Unreadable issue reference",
    chip: (part) => {
      const reference = decodeIssueReference(part);
      return reference === null ? null : <IssueReferenceChip reference={reference} />;
    },
  },
  slack_reference: {
    unreadable: "Unreadable Slack reference",
    chip: (part) => {
      const reference = decodeSlackReference(part);
      return reference === null ? null : <SlackReferenceChip reference={reference} />;
    },
  },
};

function ReferenceChip({ part, kind }: { part: ContentPart; kind: ReferenceKind }) {
  return kind.chip(part) ?? <Chip>{kind.unreadable}</Chip>;
}

function PlainText({ text }: { text: string }) {
  return (
    <p className="whitespace-pre-wrap break-words">
      {splitAddresses(text).map((piece, i) =>
        piece.href === undefined ? (
          piece.text
        ) : (
          <SafeLink key={i} href={piece.href}>
            {piece.text}
          </SafeLink>
        ),
      )}
    </p>
  );
}

type TextMode = "streaming" | "markdown" | "plain";

function Content({ content, mode, chatReference }: { content: readonly ContentPart[]; mode: TextMode; chatReference?: TranscriptRenderers["chatReference"] }) {
  const chips: ReactNode[] = [];
  const out: ReactNode[] = [];
  const flushChips = () => {
    if (chips.length === 0) return;
    out.push(
      <div key={`chips-${out.length}`} className="my-1.5 flex flex-wrap gap-1.5">
        {chips.splice(0)}
      </div>,
    );
  };
  content.forEach((part, i) => {
    switch (part.type) {
      case "text": {
        flushChips();
        const text = textOf(part.text);
        if (text === "") return;
        out.push(
          mode === "plain" ? (
            <PlainText key={i} text={text} />
          ) : mode === "streaming" ? (
            <StreamingMarkdownText key={i} text={text} />
          ) : (
            <MarkdownText key={i} text={text} />
          ),
        );
        return;
      }
      case "file_reference":
        chips.push(<FileChip key={i} part={part as { path?: unknown; workspace_path?: unknown }} />);
        return;
      case "issue_reference":
      case "slack_reference":
        chips.push(<ReferenceChip key={i} part={part} kind={REFERENCE_KINDS[part.type]} />);
        return;
      case "chat_reference":
        chips.push(<Fragment key={i}>{chatReference?.(part) ?? <Chip>@{textOf(part.title)}</Chip>}</Fragment>);
        return;
      case "image": {
        flushChips();
        const src = isRasterType(part.media_type) ? `data:${textOf(part.media_type)};base64,${textOf(part.base64)}` : "";
        out.push(
          <div key={i} className="my-1.5">
            <ImageView src={src} alt="attachment" className="max-h-[288px] rounded-md border border-cx-border" />
          </div>,
        );
        return;
      }
      default:
        return;
    }
  });
  flushChips();
  return <>{out}</>;
}

// Messages.

function SentCard({ sentAtMs, start, end }: { sentAtMs: number | undefined; start: number | null; end: number | null }) {
  const now = useSharedNow(60_000);
  return (
    <div className="absolute top-full right-0 z-10 mt-1 rounded-md border border-cx-card-border bg-cx-card px-2.5 py-1.5 text-[12px] whitespace-nowrap text-cx-text-2 shadow-cx-pop">
      {sentAtMs !== undefined && <div>Sent {timeAgo(sentAtMs, now)}</div>}
      {start !== null && <div>Session {durationWords((end ?? now) - start)}</div>}
    </div>
  );
}

/** The bubble of a message the user sent: what a new chat's first message flies into. */
export const USER_BUBBLE_SELECTOR = "[data-user-bubble]";

function UserRow({ block, context }: { block: UserBlock; context: RowContext }) {
  const [hovered, setHovered] = useState(false);
  return (
    <div className="flex justify-end">
      <div
        className="relative max-w-[min(560px,85%)]"
        // Asked at the moment of the hover: a tap on a touch screen also sends mouse events.
        onMouseEnter={() => setHovered(!noHover())}
        onMouseLeave={() => setHovered(false)}
      >
        <div data-bubble="" data-user-bubble="" className="rounded-2xl bg-cx-chip px-3 py-2 text-[14.5px] leading-[23px]">
          <Content content={block.content} mode="plain" chatReference={context.renderers.chatReference} />
        </div>
        {hovered && (block.sentAtMs !== undefined || context.sessionStartMs !== null) && (
          <SentCard sentAtMs={block.sentAtMs} start={context.sessionStartMs} end={context.sessionEndMs} />
        )}
      </div>
    </div>
  );
}

function peerLabel(peer: Peer): string {
  return textOf(peer.title) || textOf(peer.agent_id) || textOf(peer.handle) || "Agent";
}

function AgentMessageFallback({ block }: { block: AgentMessageBlock }) {
  const entry = block.entry;
  const out = entry.direction === "out";
  return (
    <div className={`flex ${out ? "justify-end" : "justify-start"}`}>
      <div data-bubble="" className="max-w-[min(560px,85%)] rounded-2xl border border-cx-border px-3 py-2 text-[14.5px] leading-[23px]">
        <div className="mb-1 text-[12px] text-cx-text-3">{out ? `To ${peerLabel(entry.to)}` : peerLabel(entry.from)}</div>
        <MarkdownText text={entry.text} />
      </div>
    </div>
  );
}

function ChildFallback({ block }: { block: ChildBlock }) {
  const p = block.entry.payload;
  const input = typeof p.input === "object" && p.input !== null ? (p.input as Record<string, unknown>) : {};
  const title = textOf(input.title) || textOf(p.name);
  return (
    <div className="rounded-lg border border-cx-border px-3 py-2 text-[13px]">
      <div className="text-cx-text-3">Started a chat</div>
      <div className="truncate font-medium">{title}</div>
    </div>
  );
}

function EditsFallback({ block }: { block: EditsBlock }) {
  const count = block.files.length;
  return (
    <div className="text-[13px] text-cx-text-2">
      <div className="flex h-[26px] items-center gap-2">
        <span>
          Edited {count} file{count === 1 ? "" : "s"}
        </span>
        <span className="text-cx-green">+{block.added}</span>
        <span className="text-cx-red">{"\u2212"}{block.removed}</span>
      </div>
      {block.files.map((file, i) => (
        <div key={i} className="flex h-7 items-center gap-2 font-mono text-[12px]">
          <span className="truncate">{file.path}</span>
          <span className="text-cx-green">+{file.added}</span>
          <span className="text-cx-red">{"\u2212"}{file.removed}</span>
        </div>
      ))}
    </div>
  );
}

// Rail rows.

function Elapsed({ startMs, endMs }: { startMs: number; endMs: number | null }) {
  const now = useNow(1000, { enabled: endMs === null, alignTo: startMs });
  return <span className="text-[12px] text-cx-text-3">{durationWords((endMs ?? Math.max(now, startMs)) - startMs)}</span>;
}

function RailRow({ children, prevRail, nextRail }: { children: ReactNode; prevRail: boolean; nextRail: boolean }) {
  return (
    <div className="relative ml-[22px]">
      <span
        aria-hidden="true"
        className="absolute left-[-22px] w-px bg-cx-border"
        style={{ top: prevRail ? 0 : 8, bottom: nextRail ? 0 : 8, marginLeft: 3 }}
      />
      {children}
    </div>
  );
}

function rowBody(row: TranscriptRowData, context: RowContext, targetKey: string | null): ReactNode {
  const { renderers } = context;
  switch (row.kind) {
    case "agent":
      return (
        <div className="text-[14.5px] leading-[23px]">
          <Content content={row.content} mode={row.streaming ? "streaming" : "markdown"} chatReference={renderers.chatReference} />
        </div>
      );
    case "user":
      return <UserRow block={row} context={context} />;
    case "agent_message":
      return renderers.agentMessage?.(row) ?? <AgentMessageFallback block={row} />;
    case "child":
      return renderers.child?.(row, context.children) ?? <ChildFallback block={row} />;
    case "edits":
      return renderers.edits?.(row) ?? <EditsFallback block={row} />;
    case "activity":
      return (
        <div role="group" aria-label={row.label}>
          {row.details.map((detail) => (
            <DetailLine key={detail.key} entry={detail.entry} withDot target={detail.key === targetKey} renderApproval={renderers.approval} collabTool={renderers.collabTool} />
          ))}
        </div>
      );
    case "detail": {
      const entry = row.entry;
      if (entry.kind === "approval") {
        const readOnly = !needsAttention(entry);
        return renderers.approval?.(entry, { readOnly }) ?? <DetailLine entry={entry} withDot={false} target={row.key === targetKey} collabTool={renderers.collabTool} />;
      }
      if (boxed(entry)) return <EntryBox entry={entry} />;
      return <DetailLine entry={entry} withDot={false} target={row.key === targetKey} renderApproval={renderers.approval} collabTool={renderers.collabTool} />;
    }
    case "worked":
      return (
        <div
          data-turn-end={row.failure === undefined ? "completed" : row.failure === "interrupted" ? "stopped" : "failed"}
          className={`flex h-[26px] min-w-0 items-center text-[12px] ${row.failure === undefined || row.failure === "interrupted" ? "text-cx-text-3" : "text-cx-red"}`}
        >
          <span className="truncate">{workedWords(row, (seconds) => formatDuration(seconds * 1000))}</span>
        </div>
      );
    case "working":
      return (
        <div className="flex h-[26px] items-center text-[13px]">
          <span className="cx-shimmer truncate">{row.label}</span>
        </div>
      );
    case "elapsed":
      return (
        <div className="flex h-[22px] items-center">
          <Elapsed startMs={row.startMs} endMs={row.endMs} />
        </div>
      );
    default: {
      const kind = (row as { kind?: unknown }).kind;
      return (
        <div className="text-[13px] text-cx-text-2">
          <p>{newerAppText(String(kind))}</p>
          <JsonView value={row} />
        </div>
      );
    }
  }
}

/** The texts a row draws as finished Markdown, which can be rendered ahead of its drawing. */
export function markdownTexts(row: TranscriptRowData): string[] {
  if (row.kind !== "agent" || row.streaming) return [];
  return row.content.flatMap((part) => (part.type === "text" && typeof part.text === "string" && part.text !== "" ? [part.text] : []));
}

const RAIL = new Set(["activity", "edits", "worked", "working", "elapsed"]);

export type TranscriptRowProps = {
  row: TranscriptRowData;
  prevRail: boolean;
  nextRail: boolean;
  /** The row holds the current find match. */
  current: boolean;
  /** The key of the detail that holds the find match, when it is in this row. */
  targetKey: string | null;
  context: RowContext;
};

export const TranscriptRow = memo(function TranscriptRow(props: TranscriptRowProps) {
  // One row that fails to draw shows a notice; its neighbours and the chat stay usable.
  return (
    <ErrorBoundary resetKey={props.row} fallback={<RowFailed />}>
      <RowContent {...props} />
    </ErrorBoundary>
  );
});

function RowContent({ row, prevRail, nextRail, current, targetKey, context }: TranscriptRowProps) {
  const body = rowBody(row, context, targetKey);
  const inner = RAIL.has(row.kind) ? (
    <RailRow prevRail={prevRail} nextRail={nextRail}>
      {body}
    </RailRow>
  ) : (
    body
  );
  return (
    <div data-search-current={current ? "" : undefined} className={current ? "relative" : undefined}>
      {current && <span aria-hidden="true" className="absolute inset-y-0 left-[-10px] w-0.5 rounded bg-cx-blue" />}
      {inner}
    </div>
  );
}

