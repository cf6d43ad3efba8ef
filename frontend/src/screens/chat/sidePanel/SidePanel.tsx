// "Chat details" beside a chat's transcript: the agents of the conversation (its parent, the chats
// it started, its sub-agents) and its usage (how long it ran, its issue, the account's limits and
// the token breakdown). Docked on a wide screen; an overlay over the chat's right edge otherwise.

import { Check, ChevronDown, ChevronRight, CornerLeftUp, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { isPhoneOrTablet } from "../../../platform/bridge/platform";
import type { SessionRecord } from "../../../platform/gateway/types";
import { machineLabel } from "../../../platform/connection/labels";
import { useBackClose } from "../../../model/nav/overlay";
import { AgentIcon } from "../../../ui/controls/AgentIcon";
import { useStore } from "../../../shared/store";
import { sidePanelWidthStore } from "../../../platform/storage/stores";
import { useNow } from "../../../shared/time/clocks";
import { formatDuration, resetIn } from "../../../shared/time/words";
import { Spinner, Dot } from "../../../ui/controls/indicators";
import { Tooltip } from "../../../ui/controls/Tooltip";
import { PortsSection, portsSectionShown, usePortsView } from "../../../features/ports";
import { useSavedGateways } from "../../../model/machines/savedGateways";
import { CATEGORIES, breakdownFromUsage } from "../../../model/usage/breakdown";
import { BreakdownTable } from "../../../ui/usage/BreakdownTable";
import { IssueStateIcon, NoStateIcon, openLabel, type ChatIssue, type LiveIssueState } from "../../../ui/issueLinks";
import { openExternal } from "../../../platform/bridge/links";
import { PeerRows, peerRowsOf, type CollabLookup, type PeerSummary } from "../../../features/collab";

export type SubAgent = {
  key: string;
  label: string;
  status: "running" | "done" | "failed";
  agentType?: string | null;
  startedAtMs?: number;
  endedAtMs?: number;
  prompt?: string | null;
  output?: string | null;
};

export type ChildChat = { hostId: string; session: SessionRecord; running: boolean; needsYou: boolean };

export type SidePanelProps = {
  overlay: boolean;
  onDismiss: () => void;
  subAgents: readonly SubAgent[];
  usage: unknown;
  startedAtMs: number | null;
  lastActivityMs: number | null;
  ended: boolean;
  parent: { title: string; description: string; agent: SessionRecord["agent_info"] | null; onOpen?: () => void } | null;
  children: readonly ChildChat[];
  onOpenChat?: (hostId: string, sessionId: string) => void;
  /** What the panel shows besides its own sections, placed at the top (the goal, changes…). */
  before?: ReactNode;
  renderMarkdown?: (text: string) => ReactNode;
  /** The chat whose machine's ports the "Ports" section shows. */
  ports?: { hostId: string; sessionId: string; machineLabel: string };
  /** The chat's linked issue and its live state, for the Usage section. */
  issue?: ChatIssue | null;
  issueState?: LiveIssueState | null;
  /** The other chats this one exchanged messages with; the parent and children are left to their rows. */
  peers?: { list: readonly PeerSummary[]; lookup: CollabLookup; parentSessionId: string | null };
};

const SHOWN_SUB_AGENTS = 8;

function Section({ title, count, children }: { title: string; count?: number; children: ReactNode }) {
  return (
    <section aria-label={title} className="border-b border-cx-border-soft px-3 py-3">
      <h2 className="mb-2 flex items-center gap-1.5 text-[12px] font-semibold tracking-wide text-cx-text-3 uppercase">
        {title}
        {count !== undefined && count > 0 && <span className="font-normal">{count}</span>}
      </h2>
      {children}
    </section>
  );
}

function LimitRow({ label, pct, resetsAt, now }: { label: string; pct: number; resetsAt: number | null; now: number }) {
  const clamped = Math.max(0, Math.min(100, pct));
  const tip = `Your account's limit, across all its chats${resetsAt !== null ? ` · resets in ${resetIn(resetsAt - now)}` : ""}`;
  return (
    <Tooltip content={tip}>
      <div tabIndex={0} className="flex items-center gap-2 py-0.5 text-[12.5px]">
        <span className="w-24 shrink-0 text-cx-text-2">{label}</span>
        <span className="h-1.5 flex-1 overflow-hidden rounded-full bg-cx-chip">
          <span className={`block h-full rounded-full ${clamped >= 90 ? "bg-cx-red" : "bg-cx-blue"}`} style={{ width: `${clamped}%` }} />
        </span>
        <span className="w-9 text-right tabular-nums">{Math.round(pct)}%</span>
      </div>
    </Tooltip>
  );
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

function IssueRow({ issue, live }: { issue: ChatIssue; live: LiveIssueState | null }) {
  const name = `${issue.key}${live !== null && live.label !== "" ? ` ${live.label}` : ""}: ${openLabel(issue.provider)}`;
  return (
    <Tooltip content={issue.title}>
      <button
        type="button"
        aria-label={name}
        onClick={() => void openExternal(issue.url).catch(() => {})}
        className="flex w-full min-w-0 items-center justify-between gap-2 rounded-md py-0.5 text-left text-[12.5px] hover:bg-cx-chip"
      >
        <span className="shrink-0 text-cx-text-2">Issue</span>
        <span className="flex min-w-0 items-center gap-1.5">
          {live === null ? <NoStateIcon /> : <IssueStateIcon provider={issue.provider} state={live.state} />}
          <span className="shrink-0 font-mono text-[12px]">{issue.key}</span>
          {live !== null && live.label !== "" && <span className="min-w-0 truncate text-cx-text-2">{live.label}</span>}
        </span>
      </button>
    </Tooltip>
  );
}

function UsageSection({
  usage,
  startedAtMs,
  lastActivityMs,
  ended,
  issue = null,
  issueState = null,
}: Pick<SidePanelProps, "usage" | "startedAtMs" | "lastActivityMs" | "ended" | "issue" | "issueState">) {
  const u = (typeof usage === "object" && usage !== null ? usage : {}) as Record<string, unknown>;
  const limits = [
    { label: "5-hour limit", pct: num(u.session_used_pct), resets: num(u.session_resets_at_ms) },
    { label: "Weekly limit", pct: num(u.weekly_used_pct), resets: num(u.weekly_resets_at_ms) },
    { label: "Monthly limit", pct: num(u.monthly_used_pct), resets: num(u.monthly_resets_at_ms) },
  ].filter((l) => l.pct !== null);
  const anyReset = limits.some((l) => l.resets !== null);
  const secondNow = useNow(1000, { enabled: startedAtMs !== null && !ended });
  const resetNow = useNow(30_000, { enabled: anyReset });
  const breakdown = breakdownFromUsage(usage);
  const showTable = CATEGORIES.some((c) => breakdown.categories[c.key].tokens !== null) || breakdown.total.tokens !== null || breakdown.total.cost !== null;
  if (startedAtMs === null && issue === null && limits.length === 0 && !showTable) return null;
  return (
    <Section title="Usage">
      {startedAtMs !== null && (
        <Tooltip content={ended ? "From start to last activity" : "Since the chat started, idle time included"}>
          <div tabIndex={0} className="flex items-center justify-between py-0.5 text-[12.5px]">
            <span className="text-cx-text-2">{ended ? "Lasted" : "Open for"}</span>
            <span className="tabular-nums">{formatDuration((ended ? (lastActivityMs ?? startedAtMs) : secondNow) - startedAtMs)}</span>
          </div>
        </Tooltip>
      )}
      {issue !== null && <IssueRow issue={issue} live={issueState} />}
      {limits.map((l) => (
        <LimitRow key={l.label} label={l.label} pct={l.pct as number} resetsAt={l.resets} now={resetNow} />
      ))}
      {showTable && (
        <div className="mt-2">
          <BreakdownTable value={breakdown} />
        </div>
      )}
    </Section>
  );
}

function SubAgentRow({ task, renderMarkdown }: { task: SubAgent; renderMarkdown?: (text: string) => ReactNode }) {
  const [open, setOpen] = useState(false);
  const running = task.status === "running";
  const now = useNow(1000, { enabled: running && task.startedAtMs !== undefined });
  const elapsed = task.startedAtMs === undefined ? null : (running ? now : (task.endedAtMs ?? now)) - task.startedAtMs;
  return (
    <li>
      <button type="button" aria-expanded={open} onClick={() => setOpen((o) => !o)} className="flex w-full min-w-0 items-center gap-1.5 rounded px-1 py-0.5 text-left text-[12.5px] hover:bg-cx-chip">
        {running ? <Spinner className="size-3 text-cx-blue" label="Running" /> : task.status === "failed" ? <X aria-label="Failed" className="size-3 text-cx-red" /> : <Check aria-label="Done" className="size-3 text-cx-green" />}
        <span className="min-w-0 truncate">{task.label}</span>
        {task.agentType != null && <span className="shrink-0 text-[11.5px] text-cx-text-3">{task.agentType}</span>}
        {elapsed !== null && (
          <span title={running ? "Working for" : "Worked for"} className="ml-auto shrink-0 text-[11.5px] text-cx-text-3 tabular-nums">
            {formatDuration(elapsed)}
          </span>
        )}
        {open ? <ChevronDown aria-hidden="true" className="size-3" /> : <ChevronRight aria-hidden="true" className="size-3" />}
      </button>
      {open && (
        <div className="mt-1 mb-2 flex flex-col gap-1 pl-5 text-[12px]">
          {task.prompt != null && task.prompt !== "" && <pre className="max-h-[160px] overflow-auto whitespace-pre-wrap text-cx-text-2">{task.prompt}</pre>}
          <div className="max-h-[384px] overflow-auto">
            {task.output != null && task.output !== "" ? (
              renderMarkdown !== undefined ? (
                renderMarkdown(task.output)
              ) : (
                <pre className="whitespace-pre-wrap">{task.output}</pre>
              )
            ) : (
              <p className="text-cx-text-3">{running ? "Running — no output yet." : "No output."}</p>
            )}
          </div>
        </div>
      )}
    </li>
  );
}

const NO_PEERS: readonly PeerSummary[] = [];

function usePeerRows(peers: SidePanelProps["peers"], children: readonly ChildChat[]): readonly PeerSummary[] {
  const list = peers?.list ?? NO_PEERS;
  const parentId = peers?.parentSessionId ?? null;
  return useMemo(() => peerRowsOf(list, parentId, new Set(children.map((c) => c.session.id))), [list, parentId, children]);
}

function AgentsSection({ parent, children, subAgents, onOpenChat, renderMarkdown, peers }: Pick<SidePanelProps, "parent" | "children" | "subAgents" | "onOpenChat" | "renderMarkdown" | "peers">) {
  const [all, setAll] = useState(false);
  const peerRows = usePeerRows(peers, children);
  const count = children.length + peerRows.length + subAgents.length;
  if (count === 0 && parent === null) return null;
  const newest = [...subAgents].reverse();
  const shown = all ? newest : newest.slice(0, SHOWN_SUB_AGENTS);
  const more = newest.length - SHOWN_SUB_AGENTS;
  return (
    <Section title="Agents" count={count}>
      <ul className="flex flex-col gap-0.5">
        {parent !== null && (
          <li>
            <Tooltip content={parent.description}>
              <button type="button" disabled={parent.onOpen === undefined} onClick={parent.onOpen} className="flex w-full min-w-0 items-center gap-1.5 rounded px-1 py-0.5 text-left text-[12.5px] hover:bg-cx-chip disabled:hover:bg-transparent">
                <CornerLeftUp aria-hidden="true" className="size-3 text-cx-text-3" />
                <AgentIcon info={parent.agent} />
                <span className="min-w-0 truncate">{parent.title}</span>
              </button>
            </Tooltip>
          </li>
        )}
        {children.map((c) => {
          const agent = c.session.agent_info?.display_name ?? "Agent";
          const title = (typeof c.session.title === "string" && c.session.title !== "" ? c.session.title : null) ?? agent;
          return (
            <li key={`${c.hostId}:${c.session.id}`}>
              <Tooltip content={`${agent} — ${title}`}>
                <button type="button" onClick={() => onOpenChat?.(c.hostId, c.session.id)} className="flex w-full min-w-0 items-center gap-1.5 rounded px-1 py-0.5 text-left text-[12.5px] hover:bg-cx-chip">
                  {c.running ? <Spinner className="size-2.5 text-cx-text-3" /> : c.needsYou ? <Dot className="bg-cx-orange" label="Needs you" /> : <Dot className="bg-transparent" />}
                  <AgentIcon info={c.session.agent_info} />
                  <span className="min-w-0 truncate">{title}</span>
                </button>
              </Tooltip>
            </li>
          );
        })}
        {peers !== undefined && <PeerRows peers={peerRows} lookup={peers.lookup} />}
        {shown.map((t) => (
          <SubAgentRow key={t.key} task={t} renderMarkdown={renderMarkdown} />
        ))}
      </ul>
      {more > 0 && (
        <button type="button" onClick={() => setAll((a) => !a)} className="mt-1 px-1 text-[12px] text-cx-blue hover:underline">
          {all ? "Show less" : `${more} more`}
        </button>
      )}
    </Section>
  );
}

/** The "Ports" section (not for machines whose ports this computer reaches as they are), and the
 * "Forward a port…" link at the panel's foot while the section is empty. */
function usePanelPorts(ports: SidePanelProps["ports"]): { section: ReactNode; link: ReactNode } {
  const [formOpen, setFormOpen] = useState(false);
  const view = usePortsView(ports?.hostId ?? "", ports?.sessionId ?? "");
  const saved = useSavedGateways();
  if (ports === undefined || view.mode !== "forward") return { section: null, link: null };
  const label = machineLabel(saved.find((g) => g.id === ports.hostId)?.label ?? ports.machineLabel, undefined, ports.hostId);
  const section = <PortsSection hostId={ports.hostId} sessionId={ports.sessionId} machineLabel={label} formOpen={formOpen} onFormOpenChange={setFormOpen} />;
  const link = portsSectionShown(view, formOpen) ? null : (
    <div className="px-3 py-3">
      <button type="button" onClick={() => setFormOpen(true)} className="text-[12.5px] text-cx-blue hover:underline">
        Forward a port…
      </button>
    </div>
  );
  return { section, link };
}

export function SidePanel(props: SidePanelProps) {
  const { overlay, onDismiss, before } = props;
  const ports = usePanelPorts(props.ports);
  const width = useStore(sidePanelWidthStore, (s) => s.width);
  const panel = useRef<HTMLElement>(null);
  // A press inside a menu or dialog opened from the panel lands outside it in the document (they
  // are portalled to the body) but still bubbles through the panel in React's tree: that press
  // belongs to the panel.
  const pressedWithin = useRef(false);
  useBackClose(overlay, onDismiss);

  useEffect(() => {
    if (!overlay) return;
    pressedWithin.current = false;
    const onPointer = (event: PointerEvent) => {
      const within = pressedWithin.current;
      pressedWithin.current = false;
      const target = event.target instanceof Element ? event.target : null;
      if (within || target === null || panel.current?.contains(target) || target.closest("[data-side-panel-toggle]")) return;
      onDismiss();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented) onDismiss();
    };
    document.addEventListener("pointerdown", onPointer);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPointer);
      window.removeEventListener("keydown", onKey);
    };
  }, [overlay, onDismiss]);

  return (
    <aside
      ref={panel}
      aria-label="Chat details"
      data-side-panel={overlay ? "overlay" : "docked"}
      className={
        overlay
          ? `absolute ${isPhoneOrTablet ? "top-0" : "top-11"} right-0 bottom-0 z-20 flex max-w-[calc(100%-56px)] flex-col overflow-y-auto border-l border-cx-border-soft bg-cx-canvas shadow-cx-pop max-sm:max-w-full`
          : "flex shrink-0 flex-col overflow-y-auto border-l border-cx-border-soft bg-cx-canvas"
      }
      style={{ width: isPhoneOrTablet && overlay ? "100%" : width }}
      onPointerDown={() => {
        pressedWithin.current = true;
      }}
    >
      {isPhoneOrTablet && overlay && (
        <div className="flex h-11 items-center border-b border-cx-border-soft px-3">
          <span className="text-[14px] font-semibold">Chat details</span>
          <button type="button" className="ml-auto text-[14px] text-cx-blue" onClick={onDismiss}>
            Done
          </button>
        </div>
      )}
      {before}
      {ports.section}
      <AgentsSection parent={props.parent} children={props.children} subAgents={props.subAgents} onOpenChat={props.onOpenChat} renderMarkdown={props.renderMarkdown} peers={props.peers} />
      <UsageSection
        usage={props.usage}
        startedAtMs={props.startedAtMs}
        lastActivityMs={props.lastActivityMs}
        ended={props.ended}
        issue={props.issue}
        issueState={props.issueState}
      />
      {ports.link}
    </aside>
  );
}

/** The handle that resizes the docked panel; the width is written when the drag ends. */
export function SidePanelResizer() {
  const dragging = useRef<{ x: number; width: number } | null>(null);
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize side panel"
      tabIndex={0}
      className="w-1 shrink-0 cursor-col-resize bg-transparent hover:bg-cx-border"
      onPointerDown={(event) => {
        event.currentTarget.setPointerCapture(event.pointerId);
        dragging.current = { x: event.clientX, width: sidePanelWidthStore.getState().width };
      }}
      onPointerMove={(event) => {
        const start = dragging.current;
        if (start !== null) sidePanelWidthStore.getState().setWidth(start.width + (start.x - event.clientX));
      }}
      onPointerUp={() => {
        if (dragging.current !== null) sidePanelWidthStore.getState().save();
        dragging.current = null;
      }}
      onKeyDown={(event) => {
        const store = sidePanelWidthStore.getState();
        if (event.key === "ArrowLeft") store.setWidth(store.width + 16);
        else if (event.key === "ArrowRight") store.setWidth(store.width - 16);
        else return;
        event.preventDefault();
        store.save();
      }}
    />
  );
}
