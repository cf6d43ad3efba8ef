// What the collaboration rows look up about other chats: agents' names and icons on every machine
// whose agent list the page holds, and the chats of the page's session lists, found by a handle's
// session id.

import { useQueryClient } from "@tanstack/react-query";
import { useMemo, useSyncExternalStore } from "react";
import { agentInfosOf } from "../../model/agents/barAgents";
import { useConversationActionsContext } from "../../model/chatlist/context";
import { useAllSessions, type HostSession } from "../../model/mentions/sources";
import type { AgentInfo } from "../../platform/gateway/types";
import { handleSession } from "./peers";

export type CollabLookup = {
  /** The agent's display name, else its id, else "Agent". */
  agentName(agentId: string): string;
  agentInfo(agentId: string): AgentInfo | null;
  /** The chat a handle names, when one of the page's session lists holds it. */
  chat(handle: string): HostSession | null;
  /** Opens a chat; absent where the page cannot navigate. */
  open?: (hostId: string, sessionId: string) => void;
};

export function makeLookup(agents: readonly AgentInfo[], sessions: readonly HostSession[], open?: (hostId: string, sessionId: string) => void): CollabLookup {
  const byId = new Map<string, AgentInfo>();
  for (const agent of agents) if (!byId.has(agent.id)) byId.set(agent.id, agent);
  // A chat's own record knows its agent too, also on machines whose agent list is not loaded.
  for (const { session } of sessions) {
    const info = session.agent_info;
    if (info !== null && typeof info === "object" && typeof info.id === "string" && info.id !== "" && !byId.has(info.id)) byId.set(info.id, info);
  }
  const bySession = new Map<string, HostSession>();
  for (const entry of sessions) if (!bySession.has(entry.session.id)) bySession.set(entry.session.id, entry);
  return {
    agentName(agentId) {
      const name = byId.get(agentId)?.display_name;
      return typeof name === "string" && name !== "" ? name : agentId !== "" ? agentId : "Agent";
    },
    agentInfo: (agentId) => byId.get(agentId) ?? null,
    chat(handle) {
      const id = handleSession(handle);
      return id === "" ? null : (bySession.get(id) ?? null);
    },
    ...(open !== undefined ? { open } : {}),
  };
}

/** Every agent of every machine whose `agents.list` answer is in the cache. */
function useCachedAgents(): AgentInfo[] {
  const client = useQueryClient();
  const cache = client.getQueryCache();
  const version = useSyncExternalStore(
    (onChange) =>
      cache.subscribe((event) => {
        if (event.query.queryKey[0] === "agents.list") onChange();
      }),
    () => cache.findAll({ queryKey: ["agents.list"] }).reduce((n, q) => n + q.state.dataUpdatedAt, 0),
  );
  return useMemo(() => {
    void version;
    return client.getQueriesData({ queryKey: ["agents.list"] }).flatMap(([, data]) => agentInfosOf(data));
    // `version` changes whenever an agent list in the cache does.
  }, [client, version]);
}

/** The lookup of the page as it is now; `open` falls back to the page's conversation actions. */
export function useCollabLookup(open?: (hostId: string, sessionId: string) => void): CollabLookup {
  const agents = useCachedAgents();
  const sessions = useAllSessions();
  const page = useConversationActionsContext();
  return useMemo(() => makeLookup(agents, sessions, open ?? (page !== null ? (h: string, s: string) => page.openConversation(h, s) : undefined)), [agents, sessions, open, page]);
}
