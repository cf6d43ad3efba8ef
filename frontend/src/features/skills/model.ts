// What the Skills tab shows, worked out from the machines' lists: the words that name machines and
// agents, the skill rows with their status lines, the skills found in agents' folders, the MCP
// servers with each agent's state, and the MCP form's parsing. Pure functions, tested alone.

import type { HostRecord } from "../../platform/bridge/types";
import { machineLabel } from "../../platform/connection/labels";
import type { VozozorRow } from "../../model/agents/readiness";
import type { McpList, McpServer, SkillsList } from "../../model/skills/decode";

export type Machine = Pick<HostRecord, "id" | "label" | "kind">;

/** A machine inside a sentence: "this machine" for this computer's gateway, else its label. */
export function inSentence(machine: Machine): string {
  return machine.id === "local" ? "this machine" : machineLabel(machine.label, machine.kind, machine.id);
}

/** A machine at the start of a line or in a list of machines to update. */
export function atStart(machine: Machine): string {
  return machineLabel(machine.label, machine.kind, machine.id);
}

/** "a", "a and b", "a, b and c". */
export function joinNames(names: readonly string[]): string {
  if (names.length <= 1) return names[0] ?? "";
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

/** Up to three names joined; more as the first two and how many others. */
export function shortNames(names: readonly string[]): string {
  if (names.length <= 3) return joinNames(names);
  return `${names.slice(0, 2).join(", ")} and ${names.length - 2} more`;
}

const byLocale = (a: string, b: string) => a.localeCompare(b);
const unique = <T>(items: Iterable<T>) => [...new Set(items)];

/** The agents of a machine's status rows: id to label, and the installed ones. */
export type AgentNames = { label: (id: string) => string; installed: ReadonlySet<string> };

export function agentNames(rowsByHost: ReadonlyMap<string, readonly VozozorRow[]>): AgentNames {
  const labels = new Map<string, string>();
  const installed = new Set<string>();
  for (const rows of rowsByHost.values()) {
    for (const row of rows) {
      if (!labels.has(row.vozozor) && row.label !== "") labels.set(row.vozozor, row.label);
      if (row.installed) installed.add(row.vozozor);
    }
  }
  return { label: (id) => labels.get(id) ?? id, installed };
}

// ---- Skills ----------------------------------------------------------------------------------

export type Conflict = { line: string; tooltip: string };
export type SkillRow = { name: string; description: string; status: string; conflicts: Conflict[] };

/**
 * One row per skill name over the lists that arrived (`lists` in the order of the machines), each
 * with its status line and the folders where a different skill of that name sits.
 */
export function skillRows(
  lists: ReadonlyArray<readonly [Machine, SkillsList]>,
  syncing: boolean,
  agents: AgentNames,
): SkillRow[] {
  const names = new Map<string, string>();
  for (const [, list] of lists) for (const skill of list.skills) if (!names.has(skill.name)) names.set(skill.name, skill.description);
  const several = lists.length > 1;
  return [...names.keys()].sort(byLocale).map((name) => {
    const parts: string[] = [];
    const missing = lists.filter(([, list]) => !list.skills.some((s) => s.name === name)).map(([m]) => inSentence(m));
    if (missing.length > 0) parts.push(syncing ? `Syncing to ${joinNames(missing)}…` : `Not on ${joinNames(missing)} yet`);
    else if (new Set(lists.map(([, list]) => list.skills.find((s) => s.name === name)?.hash)).size > 1) parts.push("Versions differ; syncing");

    const reading = new Set<string>();
    const conflicts: Conflict[] = [];
    for (const [machine, list] of lists) {
      for (const skill of list.skills) {
        if (skill.name !== name) continue;
        for (const link of skill.links) {
          if (link.state === "linked") {
            for (const target of list.targets) if (target.dir === link.dir) for (const agent of target.agents) reading.add(agent);
          } else if (link.state === "conflict") {
            const line = `A different ${name} is in ${link.dir}${several ? ` on ${inSentence(machine)}` : ""}`;
            conflicts.push({ line, tooltip: `${line}; agents reading that folder use that one.` });
          }
        }
      }
    }
    if (reading.size > 0) {
      const left = unique([...agents.installed].filter((id) => !reading.has(id)).map(agents.label)).sort(byLocale);
      if (left.length > 0) parts.push(`Not in ${joinNames(left)}`);
    }
    return { name, description: names.get(name) ?? "", status: parts.join(" · "), conflicts };
  });
}

/** The installed agents named in `unsupported`, by label, sorted, once each. */
export function unsupportedAgents(unsupported: Iterable<string>, agents: AgentNames): string[] {
  return unique([...unsupported].filter((id) => agents.installed.has(id)).map(agents.label)).sort(byLocale);
}

// ---- Skills found in agents' folders --------------------------------------------------------

export type FoundChip = {
  machine: string;
  name: string;
  description: string;
  origin: string;
  /** The folder it is shared from, when it can be shared. */
  shareFrom: string | null;
};
export type FoundGroup = { label: string; chips: FoundChip[] };

function originOf(from: string, dir: string, plugin: string | null): string {
  if (from === "plugin") return `from plugin ${plugin ?? ""}`.trim();
  if (from === "built_in") return "built in";
  return `in ${dir}`;
}

export const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

/** The skills agents have that are not managed, grouped by who has them. */
export function foundGroups(
  lists: ReadonlyArray<readonly [Machine, SkillsList]>,
  agents: AgentNames,
  installedOn: (machine: string) => ReadonlySet<string> | undefined,
): FoundGroup[] {
  const several = lists.length > 1;
  const entries: Array<{ labels: string[]; group: string; chip: FoundChip }> = [];
  for (const [machine, list] of lists) {
    const installed = installedOn(machine.id);
    const labelsOf = (ids: readonly string[]) =>
      unique(ids.filter((id) => installed === undefined || installed.has(id)).map(agents.label)).sort(byLocale);
    const add = (ids: readonly string[], chip: Omit<FoundChip, "machine">) => {
      const labels = labelsOf(ids);
      const who = labels.length > 0 ? shortNames(labels) : "No installed agent";
      entries.push({ labels, group: several ? `${who} on ${inSentence(machine)}` : who, chip: { machine: machine.id, ...chip } });
    };
    for (const skill of list.unmanaged) {
      const ids = list.targets.find((t) => t.dir === skill.dir)?.agents ?? [];
      add(ids, { name: skill.name, description: skill.description, origin: `in ${skill.dir}`, shareFrom: skill.dir });
    }
    for (const skill of list.agent_skills) {
      add(skill.agents, {
        name: skill.name,
        description: skill.description,
        origin: originOf(skill.from, skill.dir, skill.plugin),
        shareFrom: skill.from === "folder" ? skill.dir : null,
      });
    }
  }
  entries.sort((a, b) => byLocale(a.labels.join(", "), b.labels.join(", ")) || byLocale(a.chip.name, b.chip.name));
  const groups = new Map<string, FoundChip[]>();
  for (const { group, chip } of entries) groups.set(group, [...(groups.get(group) ?? []), chip]);
  return [...groups].map(([label, chips]) => ({ label, chips }));
}

// ---- MCP servers ----------------------------------------------------------------------------

export type LinkState = "off" | "linked" | "conflict" | "failed";
const RANK: Record<LinkState, number> = { off: 0, linked: 1, conflict: 2, failed: 3 };
const asState = (state: string): LinkState => (state in RANK ? (state as LinkState) : "off");

export const STATE_TOOLTIPS: Record<LinkState, string> = {
  linked: "In its config",
  off: "Not in its config",
  conflict: "Its config already has a server of this name that Kestrane didn't write; left alone",
  failed: "Its config couldn't be read or written (it may not parse)",
};

/** The agents some machine lists as present and some machine has installed, as first met. */
export function mcpAgents(lists: ReadonlyArray<readonly [Machine, McpList]>, agents: AgentNames): string[] {
  const out: string[] = [];
  for (const [, list] of lists) for (const agent of list.agents) if (agent.present && agents.installed.has(agent.id) && !out.includes(agent.id)) out.push(agent.id);
  return out;
}

export type ServerRow = {
  name: string;
  /** Its command line, or its URL. */
  reach: string;
  /** The machines that have it. */
  on: string[];
  missing: string[];
  states: Record<string, LinkState>;
};

export function commandLine(server: McpServer): string {
  if (server.transport === "http") return server.url ?? "";
  return [server.command ?? "", ...server.args].filter((w) => w !== "").join(" ");
}

export function serverRows(lists: ReadonlyArray<readonly [Machine, McpList]>, shownAgents: readonly string[]): ServerRow[] {
  const names = unique(lists.flatMap(([, list]) => list.servers.map((s) => s.name))).sort(byLocale);
  return names.map((name) => {
    const having = lists.flatMap(([machine, list]) => {
      const entry = list.servers.find((s) => s.name === name);
      return entry === undefined ? [] : [{ machine, entry }];
    });
    const states: Record<string, LinkState> = {};
    for (const agent of shownAgents) {
      let state: LinkState = "off";
      for (const { entry } of having) {
        const linked = entry.links.find((l) => l.agent === agent);
        const next = linked === undefined ? "off" : asState(linked.state);
        if (RANK[next] > RANK[state]) state = next;
      }
      states[agent] = state;
    }
    return {
      name,
      reach: having[0] === undefined ? "" : commandLine(having[0].entry.server),
      on: having.map(({ machine }) => machine.id),
      missing: lists.filter(([machine]) => !having.some((h) => h.machine.id === machine.id)).map(([m]) => inSentence(m)),
      states,
    };
  });
}

// ---- The MCP form ---------------------------------------------------------------------------

const NAME = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/;
const URL_TEXT = /^https?:\/\/\S+$/;

export type McpForm = { name: string; transport: "stdio" | "http"; command: string; env: string; url: string; headers: string };

export function formIsValid(form: McpForm): boolean {
  if (!NAME.test(form.name.trim())) return false;
  return form.transport === "stdio" ? form.command.trim() !== "" : URL_TEXT.test(form.url.trim());
}

/** "KEY<sep>value" lines; a line without the separator or starting with it is skipped; a later key wins. */
export function parsePairs(text: string, separator: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of text.split("\n")) {
    const at = line.indexOf(separator);
    if (at <= 0) continue;
    const key = line.slice(0, at).trim();
    if (key === "") continue;
    out[key] = line.slice(at + 1).trim();
  }
  return out;
}

export function buildServer(form: McpForm): McpServer {
  if (form.transport === "stdio") {
    const [command = "", ...args] = form.command.trim().split(/\s+/);
    return { transport: "stdio", command, args, env: parsePairs(form.env, "="), url: null, headers: {} };
  }
  return { transport: "http", command: null, args: [], env: {}, url: form.url.trim(), headers: parsePairs(form.headers, ":") };
}
