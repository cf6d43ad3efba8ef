// The choices of the new-chat screen as pure functions: which machine, folder and agent it shows,
// the heading, the model and effort with what is sent of them, the work mode, cycling through
// agents, and when a start is refused. The screen holds only what the user picked; everything
// shown follows from these.

import { readinessOf, sortByReadiness, usableAgent, type Agent, type VozozorRow } from "../../model/agents/readiness";
import { baseName } from "../../model/chatlist/groups";
import { isBlocked, type CompatRecord } from "../../platform/connection/compat";
import { isUp, type ConnectionRecord } from "../../platform/connection/store";
import { projectKey } from "../../platform/gateway/keys";
import type { Catalogue, WorktreeChoice } from "../../model/newchat/decode";
import type { SetupEntry } from "./lastSetup";

type Conn = Readonly<Record<string, ConnectionRecord>>;
type Compat = Readonly<Record<string, CompatRecord>>;

/** The machines a chat can start on: up and not rated incompatible, in list order. */
export function usableMachines(hostIds: readonly string[], conn: Conn, compat: Compat): string[] {
  return hostIds.filter((id) => isUp(conn[id]) && !isBlocked(compat[id]));
}

/** The preset's machine; else the only usable one; else none. */
export function initialMachine(presetHost: string | null, usable: readonly string[]): string | null {
  if (presetHost !== null && presetHost !== "") return presetHost;
  return usable.length === 1 ? (usable[0] as string) : null;
}

/** The distinct folders of the machine's chats, in row order. */
export function knownFolders(rows: readonly { hostId: string; workspacePath: string; pending?: boolean }[], hostId: string | null): string[] {
  if (hostId === null) return [];
  const seen = new Set<string>();
  for (const row of rows) {
    if (row.hostId === hostId && row.workspacePath !== "" && row.pending !== true) seen.add(row.workspacePath);
  }
  return [...seen];
}

/** The folder text: what it is, or the first known folder while the user has not touched an empty one. */
export function filledFolder(text: string, touched: boolean, known: readonly string[]): string {
  if (touched || text !== "") return text;
  return known[0] ?? "";
}

/** The heading over the pickers. */
export function headingText(input: {
  hostId: string | null;
  folder: string;
  known: readonly string[];
  presetPath: string | null;
  labels: ReadonlyMap<string, string>;
}): string {
  const { hostId, known, presetPath, labels } = input;
  const folder = input.folder.trim();
  if (hostId === null || folder === "" || !(known.includes(folder) || folder === presetPath)) return "What should we work on?";
  const label = labels.get(projectKey(hostId, folder));
  const base = baseName(folder);
  return `What’s next in ${label !== undefined && label !== "" ? label : base !== "" ? base : folder}?`;
}

type ChatForAgent = { hostId: string; agent_info?: { id?: unknown } | null; lastPromptMs: number; createdAtMs: number };

/** The agent shown: picked here, remembered for the project, of the machine's latest chat, the machine's default. */
export function shownAgent(input: {
  picked: string | null;
  remembered: string | null;
  rows: readonly ChatForAgent[];
  hostId: string;
  agents: readonly Agent[];
  defaultAgentId: string;
  vozozorRows: readonly VozozorRow[] | undefined;
}): string {
  const { picked, remembered, rows, hostId, agents, defaultAgentId, vozozorRows } = input;
  if (picked !== null && picked !== "") return picked;
  const offered = (id: string) => agents.some((a) => a.id === id) && !readinessOf(id, vozozorRows).blocks;
  if (remembered !== null && offered(remembered)) return remembered;
  let latest: ChatForAgent | undefined;
  for (const row of rows) {
    const id = typeof row.agent_info?.id === "string" ? row.agent_info.id : "";
    if (row.hostId !== hostId || !offered(id)) continue;
    if (latest === undefined || row.lastPromptMs > latest.lastPromptMs || (row.lastPromptMs === latest.lastPromptMs && row.createdAtMs > latest.createdAtMs)) {
      latest = row;
    }
  }
  if (latest !== undefined) return latest.agent_info?.id as string;
  return usableAgent(agents, defaultAgentId, vozozorRows);
}

/** The agent picker's label. */
export function agentLabel(agent: Agent | undefined, picked: boolean, listArrived: boolean): string {
  if (agent !== undefined) return agent.display_name ?? agent.id;
  return picked && listArrived ? "Agent unavailable" : "Choose an agent";
}

/** The line under the pickers when the chosen agent cannot run here; null when it can. */
export function blockedAgentLine(agentName: string, machineLabel: string | null, readiness: { blocks: boolean; word: string; detail: string }): string | null {
  if (!readiness.blocks) return null;
  const where = machineLabel !== null && machineLabel !== "" ? machineLabel : "this machine";
  const word = readiness.word.toLowerCase();
  return readiness.detail !== ""
    ? `${agentName} isn't connected on ${where}: ${word} — ${readiness.detail}`
    : `${agentName} isn't connected on ${where}: ${word}.`;
}

export type ModelChoice = {
  model: string | null;
  efforts: string[];
  effort: string | null;
  /** What `session.create` gets: only what differs from the defaults. */
  sentModel: string | null;
  sentEffort: string | null;
};

/** The model and effort: picked here, else remembered, else the catalogue's defaults. */
export function chooseModel(input: {
  catalogue: Catalogue;
  pickedModel: string | null;
  pickedEffort: string | null;
  remembered: Pick<SetupEntry, "model" | "effort" | "effortModel"> | null;
}): ModelChoice {
  const { catalogue, pickedModel, pickedEffort, remembered } = input;
  const inCatalogue = (value: string | null | undefined) => value != null && catalogue.models.some((m) => m.value === value);
  const model = inCatalogue(pickedModel) ? pickedModel : inCatalogue(remembered?.model) ? (remembered?.model as string) : catalogue.default_model;
  const entry = catalogue.models.find((m) => m.value === model);
  const efforts = entry?.efforts ?? [];
  const defaultEffort = entry?.default_effort ?? (model !== null && model === catalogue.default_model ? catalogue.default_effort : null);
  let effort: string | null;
  if (pickedEffort !== null && efforts.includes(pickedEffort)) effort = pickedEffort;
  else if (
    pickedModel === null &&
    remembered?.effort != null &&
    remembered.effortModel === model &&
    efforts.includes(remembered.effort)
  ) effort = remembered.effort;
  else effort = defaultEffort;
  return {
    model,
    efforts,
    effort,
    sentModel: model !== null && model !== catalogue.default_model ? model : null,
    sentEffort: effort !== null && effort !== defaultEffort ? effort : null,
  };
}

export type WorkMode = { mode: "folder" | "worktree"; branch: string; fromIssue: boolean };

/** The mode row before the user changes it: worktree for an issue, the machine's choice in a git folder, else none. */
export function defaultWorkMode(issueBranch: string | null, choice: WorktreeChoice | undefined): WorkMode | null {
  if (issueBranch !== null) return { mode: "worktree", branch: issueBranch, fromIssue: true };
  if (choice?.git === true) return { mode: choice.mode, branch: "", fromIssue: false };
  return null;
}

/** The agents the cycle keys and buttons step through: readiness order, blocked ones left out. */
export function cycleList(agents: readonly Agent[], vozozorRows: readonly VozozorRow[] | undefined): string[] {
  return sortByReadiness(agents, vozozorRows)
    .filter((x) => !x.readiness.blocks)
    .map((x) => x.agent.id);
}

export function canCycle(list: readonly string[], current: string): boolean {
  return list.length > 1 || (list.length === 1 && list[0] !== current);
}

/** The agent one step away, or null when the step changes nothing. */
export function cycleAgent(list: readonly string[], current: string, step: 1 | -1): string | null {
  if (!canCycle(list, current)) return null;
  const at = list.indexOf(current);
  const next = at < 0 ? (step === 1 ? list[0] : list[list.length - 1]) : list[(at + step + list.length) % list.length];
  return next === undefined || next === current ? null : next;
}

/** Why "Start" does nothing now; null when a chat can start. */
export function startRefusal(input: {
  hostId: string | null;
  folder: string;
  agent: Agent | undefined;
  agentBlocked: boolean;
  starting: boolean;
  incompatible: boolean;
}): "machine" | "folder" | "agent" | "blocked" | "starting" | "incompatible" | null {
  if (input.hostId === null) return "machine";
  if (input.folder.trim() === "") return "folder";
  if (input.agent === undefined) return "agent";
  if (input.agentBlocked) return "blocked";
  if (input.starting) return "starting";
  if (input.incompatible) return "incompatible";
  return null;
}

/** The text parts of a message, for the branch name and the hand-off. */
export function textParts(content: readonly { type: string; text?: unknown }[]): string[] {
  return content.flatMap((b) => (b.type === "text" && typeof b.text === "string" ? [b.text] : []));
}

/** Whether the message names an agent to dispatch to first and says nothing after its name. */
export function dispatchWithoutInstruction(mentions: readonly { start: number; end: number; reference: { type: string } }[], text: string): boolean {
  const first = mentions[0];
  if (first === undefined || (first.reference.type !== "agent_target" && first.reference.type !== "chat_target")) return false;
  return text.slice(first.end).trim() === "";
}

type IssueMention = { reference: { type: string } };
export type AttachedIssue = { provider: "github" | "linear"; key: string; url: string; title: string; text: string };

/** The first issue among the message's mentions: the one the chat is titled after and linked to. */
export function attachedIssue(mentions: readonly IssueMention[]): AttachedIssue | null {
  for (const mention of mentions) {
    const r = mention.reference as { type: string } & Partial<AttachedIssue>;
    if (r.type !== "issue_reference") continue;
    if ((r.provider !== "github" && r.provider !== "linear") || typeof r.key !== "string" || typeof r.title !== "string") return null;
    return { provider: r.provider, key: r.key, url: typeof r.url === "string" ? r.url : "", title: r.title, text: typeof r.text === "string" ? r.text : "" };
  }
  return null;
}

/** What the issue's details add to the note: a body that is not blank, and how many comments. */
export type IssueParts = { body?: string | null; comments?: number };

/** The note under the composer while an issue is attached. */
export function issueNote(issue: AttachedIssue, details: IssueParts = {}): string {
  const parts = ["title"];
  if (typeof details.body === "string" && details.body.trim() !== "") parts.push("body");
  const comments = details.comments ?? 0;
  if (comments > 0) parts.push(comments === 1 ? "1 comment" : `${comments} comments`);
  const joined = parts.length <= 2 ? parts.join(" and ") : `${parts.slice(0, -1).join(", ")} and ${parts[parts.length - 1]}`;
  const kb = (new TextEncoder().encode(issue.text).length / 1024).toFixed(1);
  return `The chat will be titled ${issue.title} and linked to ${issue.key}. The agent gets the issue’s ${joined} (${kb} KB).`;
}
