// Agent icons per host. Icons are large data URLs; keeping them once per host and agent, and handing
// out the same agent object while nothing about it changed, keeps cached lists small and lets
// unchanged rows skip drawing.

import { isObject } from "../../shared/fields";
import type { AgentInfo, SessionRecord } from "./types";

type IconPair = { icon_light: string | null; icon_dark: string | null };

const icons = new Map<string, Map<string, IconPair>>();
const handedOut = new Map<string, Map<string, AgentInfo>>();
const iconListeners = new Set<() => void>();

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

/**
 * Stores the icons the agents carry; calls the icon listeners and answers true when any changed.
 * An entry that is not an agent with an id is skipped; the others are still stored.
 */
export function registerAgentIcons(host: string, agents: ReadonlyArray<unknown>): boolean {
  let changed = false;
  for (const agent of agents) {
    if (!isObject(agent) || typeof agent.id !== "string" || agent.id === "") continue;
    const pair = { icon_light: text(agent.icon_light), icon_dark: text(agent.icon_dark) };
    if (pair.icon_light === null && pair.icon_dark === null) continue;
    let hostIcons = icons.get(host);
    if (hostIcons === undefined) icons.set(host, (hostIcons = new Map()));
    const stored = hostIcons.get(agent.id);
    if (stored?.icon_light === pair.icon_light && stored.icon_dark === pair.icon_dark) continue;
    hostIcons.set(agent.id, pair);
    changed = true;
  }
  if (changed) for (const listener of [...iconListeners]) listener();
  return changed;
}

export function onAgentIconsChanged(listener: () => void): () => void {
  const entry = () => listener();
  iconListeners.add(entry);
  return () => {
    iconListeners.delete(entry);
  };
}

/** The stored pair of an agent, if any. */
export function agentIcons(host: string, agentId: string): IconPair | undefined {
  return icons.get(host)?.get(agentId);
}

const SAME_FIELDS = ["id", "display_name", "description", "notes", "icon_light", "icon_dark", "subscription_url"] as const;

/** The agent with its icons filled in from the cache, as the same object as last time when nothing changed. */
export function withAgentIcons(host: string, agent: AgentInfo): AgentInfo {
  const cached = agentIcons(host, agent.id);
  const filled: AgentInfo = {
    ...agent,
    icon_light: cached?.icon_light ?? text(agent.icon_light),
    icon_dark: cached?.icon_dark ?? text(agent.icon_dark),
  };
  let hostAgents = handedOut.get(host);
  if (hostAgents === undefined) handedOut.set(host, (hostAgents = new Map()));
  const previous = hostAgents.get(agent.id);
  if (previous !== undefined && SAME_FIELDS.every((key) => previous[key] === filled[key])) return previous;
  hostAgents.set(agent.id, filled);
  return filled;
}

/** A session with its agent's icons filled in; the same session when that changes nothing. */
export function sessionWithIcons(host: string, session: SessionRecord): SessionRecord {
  if (typeof session.agent_info !== "object" || session.agent_info === null) return session;
  const agent = withAgentIcons(host, session.agent_info);
  return agent === session.agent_info ? session : { ...session, agent_info: agent };
}

/** A list with icons filled in; copied only when one of its sessions changed. */
export function sessionsWithIcons(host: string, sessions: SessionRecord[]): SessionRecord[] {
  let copy: SessionRecord[] | null = null;
  sessions.forEach((session, i) => {
    const next = sessionWithIcons(host, session);
    if (next !== session) (copy ??= sessions.slice())[i] = next;
  });
  return copy ?? sessions;
}
