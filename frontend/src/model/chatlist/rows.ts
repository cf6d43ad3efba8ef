// Chat rows: one per listed chat, the list's record merged with the live attention state, sorted
// by what needs the user. Rows are reused while nothing about them changed, and the list itself
// while it holds the same rows in the same order, so that consumers can skip work.

import type { AttentionEntry } from "../attention/store";
import type { CompatRecord } from "../../platform/connection/compat";
import { conversationKey } from "../../platform/gateway/keys";
import { chatRank } from "../attention/marks";
import type { AgentInfo, SessionRecord } from "../../platform/gateway/types";

export type ParentRef = { session_id?: string; agent_id?: string; title?: string | null; machine_name?: string; [field: string]: unknown };

export type ChatRow = {
  hostId: string;
  hostLabel: string;
  sessionId: string;
  title: string;
  workspacePath: string;
  agent_info: AgentInfo | null;
  model_label: string | null;
  branch: string | null;
  model: string | null;
  usage: unknown;
  createdAtMs: number;
  lastSeq: number;
  workspaceLabel: string | null;
  hiddenAtMs: number | null;
  workspaceHiddenAtMs: number | null;
  pinnedAtMs: number | null;
  compat: CompatRecord | null;
  state: string;
  pendingApprovals: number;
  errored: boolean;
  parent: ParentRef | null;
  unread: boolean;
  hostUp: boolean;
  lastActivityMs: number;
  lastPromptMs: number;
  pending?: boolean;
};

export type HostRows = {
  hostId: string;
  hostLabel: string;
  hostUp: boolean;
  compat: CompatRecord | undefined;
  sessions: readonly SessionRecord[] | undefined;
};

const num = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);
const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

/** The rank of a chat row: the attention order every chat list uses. */
export const rowRank = (row: Pick<ChatRow, "hostUp" | "state" | "pendingApprovals" | "unread">): number => chatRank(row);

export function buildRow(host: HostRows, session: SessionRecord, entry: AttentionEntry | undefined, visible: boolean): ChatRow {
  const listSeq = num(session.last_seq) ?? 0;
  const lastSeq = Math.max(listSeq, entry?.statusSeq ?? 0);
  const listAttention = num(session.attention_seq);
  const attention = listAttention === null ? lastSeq : Math.max(listAttention, entry?.attentionSeq ?? 0);
  const seen = Math.max(num(session.last_seen_seq) ?? 0, entry?.seenSeq ?? 0);
  const created = num(session.created_at_ms) ?? 0;
  const lastActivityMs = Math.max(entry?.lastActivityMs ?? 0, num(session.last_activity_ms) ?? 0, created);
  const lastPrompt = num(session.last_prompt_ms);
  const title =
    entry?.title != null && entry.titleSeq > listSeq ? entry.title : (text(session.title) ?? "");
  return {
    hostId: host.hostId,
    hostLabel: host.hostLabel,
    sessionId: session.id,
    title,
    workspacePath: session.workspace_path,
    agent_info: session.agent_info ?? null,
    model_label: text(session.model_label),
    branch: text(session.branch),
    model: text(session.model),
    usage: session.usage ?? null,
    createdAtMs: created,
    lastSeq,
    workspaceLabel: text(session.workspace_label),
    hiddenAtMs: num(session.hidden_at),
    workspaceHiddenAtMs: num(session.workspace_hidden_at),
    pinnedAtMs: num(session.pinned_at),
    compat: host.compat ?? null,
    state: entry?.activity ?? text(session.state) ?? "idle",
    pendingApprovals: entry?.pendingApprovals ?? num(session.pending_approvals) ?? 0,
    errored: entry?.errored ?? false,
    parent: typeof session.parent === "object" && session.parent !== null ? (session.parent as ParentRef) : null,
    unread: !visible && attention > seen,
    hostUp: host.hostUp,
    lastActivityMs,
    lastPromptMs: lastPrompt === null ? lastActivityMs : Math.max(lastPrompt, created),
  };
}

function sameRow(a: ChatRow, b: ChatRow): boolean {
  for (const key of Object.keys(a) as Array<keyof ChatRow>) if (a[key] !== b[key]) return false;
  return Object.keys(a).length === Object.keys(b).length;
}

type Cached = {
  session: SessionRecord;
  entry: AttentionEntry | undefined;
  hostLabel: string;
  hostUp: boolean;
  compat: CompatRecord | undefined;
  visible: boolean;
  row: ChatRow;
};

/** Remembers the rows of the last build, so that the next one can hand out the same objects. */
export class RowBuilder {
  #cache = new Map<string, Cached>();
  #list: ChatRow[] = [];

  build(
    hosts: readonly HostRows[],
    entries: Readonly<Record<string, AttentionEntry>>,
    open: { hostId: string; sessionId: string } | null,
    foreground: boolean,
  ): ChatRow[] {
    const next = new Map<string, Cached>();
    const rows: ChatRow[] = [];
    for (const host of hosts) {
      for (const session of host.sessions ?? []) {
        if (session.archived === true) continue;
        const key = conversationKey({ hostId: host.hostId, sessionId: session.id });
        const entry = entries[key];
        const visible = foreground && open !== null && open.hostId === host.hostId && open.sessionId === session.id;
        const old = this.#cache.get(key);
        let row: ChatRow;
        if (
          old !== undefined &&
          old.session === session &&
          old.entry === entry &&
          old.hostLabel === host.hostLabel &&
          old.hostUp === host.hostUp &&
          old.compat === host.compat &&
          old.visible === visible
        ) {
          row = old.row;
        } else {
          const built = buildRow(host, session, entry, visible);
          row = old !== undefined && sameRow(old.row, built) ? old.row : built;
        }
        next.set(key, { session, entry, hostLabel: host.hostLabel, hostUp: host.hostUp, compat: host.compat, visible, row });
        rows.push(row);
      }
    }
    // A stable sort: equal rank and time keep the list order.
    rows.sort((a, b) => rowRank(a) - rowRank(b) || b.lastActivityMs - a.lastActivityMs);
    this.#cache = next;
    if (rows.length === this.#list.length && rows.every((row, i) => row === this.#list[i])) return this.#list;
    this.#list = rows;
    return rows;
  }
}
