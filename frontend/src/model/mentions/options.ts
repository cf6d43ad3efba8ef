// The rows the "@" picker offers besides files: agents to start, chats to send to, and chats to
// attach read-only, each group ranked against the query and cut to its limit.

import type { Destination } from "../drafts/content";
import type { AgentTarget } from "./mentions";
import { isPathLike, rankGroup } from "./mentions";

export type PickerOption = {
  kind: "agent" | "dest" | "ref";
  label: string;
  detail: string | null;
  disabled: string | null;
  agentId: string | null;
  reference: AgentTarget | null;
  destination: Destination | null;
  source: { hostId: string; sessionId: string } | null;
  key: string;
};

export type PickerGroup = { id: "agents" | "send" | "attach"; heading: string; rows: PickerOption[]; hidden: number };

export type CollabAgent = {
  agent_id: string;
  display_name?: string;
  machine?: string | null;
  machine_name?: string | null;
  local?: boolean;
  installed?: boolean;
  authed?: boolean;
};

export type TreeNode = {
  handle?: string;
  session_id?: string;
  title?: string | null;
  agent_id?: string;
  machine?: string | null;
  machine_name?: string | null;
  parent?: TreeNode | null;
};
export type CollabTree = { root?: TreeNode | null; children?: TreeNode[] | null };

export type CollabChat = {
  handle: string;
  session_id: string;
  title?: string | null;
  agent_id?: string;
  machine_name?: string | null;
  archived?: boolean;
  ops?: { message?: boolean } | null;
};

/** A chat of a machine's session list, as the picker reads it. */
export type ListedChat = {
  hostId: string;
  id: string;
  title: string | null;
  agentId: string | null;
  agentName: string | null;
  workspacePath: string | null;
  workspaceLabel: string | null;
  archived: boolean;
  hidden: boolean;
  lastPromptMs: number | null;
  lastActivityMs: number | null;
  createdAtMs: number | null;
};

export const LIMITS = {
  agents: { idle: 4, typed: 6 },
  send: { idle: 4, typed: 8 },
  attach: { idle: 3, typed: 6 },
} as const;

export type OptionInputs = {
  query: string;
  /** Inside a chat: its machine and id. */
  chat: { hostId: string; sessionId: string } | null;
  agents: readonly CollabAgent[];
  agentNames: ReadonlyMap<string, string>;
  tree: CollabTree | null;
  chats: readonly ListedChat[];
  collabChats: readonly CollabChat[];
  machineLabel: (hostId: string) => string;
};

const untitled = (title: string | null | undefined) => (title != null && title.trim() !== "" ? title : "Untitled chat");

function newestFirst(a: ListedChat, b: ListedChat): number {
  const time = (c: ListedChat) => c.lastPromptMs ?? c.lastActivityMs ?? c.createdAtMs ?? 0;
  return time(b) - time(a);
}

const baseName = (path: string | null) => (path === null ? "" : (path.replace(/\/+$/, "").split("/").pop() ?? ""));

function agentRows(inputs: OptionInputs, typed: boolean): PickerOption[] {
  return inputs.agents
    .filter((a) => a.installed !== false && a.authed !== false && (a.local === true || typed))
    .map((a) => {
      const name = a.display_name ?? a.agent_id;
      const local = a.local === true;
      const machineName = local ? null : (a.machine_name ?? null);
      return {
        kind: "agent",
        label: local || machineName === null ? name : `${name} on ${machineName}`,
        detail: null,
        disabled: null,
        agentId: a.agent_id,
        reference: { type: "agent_target", agent_id: a.agent_id, display_name: name, machine: local ? null : (a.machine ?? null), machine_name: machineName },
        destination: null,
        source: null,
        key: `agent:${a.machine ?? ""}:${a.agent_id}`,
      };
    });
}

function sendRows(inputs: OptionInputs): PickerOption[] {
  const chat = inputs.chat;
  if (chat === null) return [];
  const rows: PickerOption[] = [];
  const seen = new Set<string>([chat.sessionId]);
  const root = inputs.tree?.root ?? null;
  const rootMachineName = root?.machine_name ?? null;
  const agentName = (id: string | null | undefined) => (id == null ? "" : (inputs.agentNames.get(id) ?? id));
  const add = (handle: string, sessionId: string, title: string | null | undefined, agentId: string | null | undefined, machineName: string | null | undefined) => {
    if (seen.has(sessionId)) return;
    seen.add(sessionId);
    const other = root != null && machineName != null && machineName !== rootMachineName;
    const name = agentName(agentId);
    rows.push({
      kind: "dest",
      label: untitled(title),
      detail: name === "" ? null : other ? `${name} on ${machineName}` : name,
      disabled: null,
      agentId: agentId ?? null,
      reference: null,
      destination: { handle, title: untitled(title), agent_id: agentId ?? "", machine_name: machineName ?? null },
      source: null,
      key: `dest:${handle}`,
    });
  };
  if (root != null) {
    if (root.session_id === chat.sessionId) {
      const parent = root.parent;
      if (parent?.session_id != null) {
        add(`${parent.machine ?? ""}/${parent.session_id}`, parent.session_id, parent.title, parent.agent_id, parent.machine_name);
      }
    } else if (root.session_id != null && root.handle != null) {
      add(root.handle, root.session_id, root.title, root.agent_id, root.machine_name);
    }
  }
  for (const child of inputs.tree?.children ?? []) {
    if (child.handle != null && child.session_id != null) add(child.handle, child.session_id, child.title, child.agent_id, child.machine_name);
  }
  const own = inputs.chats.filter((c) => c.hostId === chat.hostId && !c.archived && !c.hidden).sort(newestFirst);
  for (const c of own) add(c.id, c.id, c.title, c.agentId, rootMachineName);
  for (const c of inputs.collabChats) {
    if (c.archived === true || c.ops?.message === false) continue;
    add(c.handle, c.session_id, c.title, c.agent_id, c.machine_name);
  }
  return rows;
}

function attachRows(inputs: OptionInputs): PickerOption[] {
  const chat = inputs.chat;
  return inputs.chats
    .filter((c) => !c.archived && !c.hidden && !(chat !== null && c.hostId === chat.hostId && c.id === chat.sessionId))
    .sort(newestFirst)
    .map((c) => {
      const parts = [c.agentName ?? c.agentId ?? "Agent", c.workspaceLabel ?? baseName(c.workspacePath)];
      if (chat !== null && c.hostId !== chat.hostId) parts.push(inputs.machineLabel(c.hostId));
      return {
        kind: "ref",
        label: untitled(c.title),
        detail: parts.filter((p) => p !== "").join(" · "),
        disabled: null,
        agentId: c.agentId,
        reference: null,
        destination: null,
        source: { hostId: c.hostId, sessionId: c.id },
        key: `ref:${c.hostId}:${c.id}`,
      };
    });
}

/** The three groups for the query, each only when it has rows. */
export function pickerGroups(inputs: OptionInputs): PickerGroup[] {
  if (isPathLike(inputs.query)) return [];
  const typed = inputs.query.trim() !== "";
  const mode = typed ? "typed" : "idle";
  const groups: PickerGroup[] = [];
  const push = (id: PickerGroup["id"], heading: string, rows: PickerOption[]) => {
    const ranked = rankGroup(rows, (r) => r.label, inputs.query, LIMITS[id][mode]);
    if (ranked.rows.length > 0) groups.push({ id, heading, rows: ranked.rows, hidden: ranked.hidden });
  };
  push("agents", "Start an agent", agentRows(inputs, typed));
  push("send", "Send to a chat", sendRows(inputs));
  push("attach", "Attach a chat · read-only", attachRows(inputs));
  return groups;
}
