// The agents each connected machine offers and the readiness rows of its agent programs, one
// shared query per machine.

import type { UseQueryResult } from "@tanstack/react-query";
import { errorText } from "../bridge/errors";
import { isConnected, type ConnectionRecord } from "../connection/store";
import { usePerHost } from "../gateway/perHost";
import { agentsListQuery, vozozorStatusQuery } from "../gateway/queries";
import type { Agent, VozozorRow } from "./readiness";

export type HostAgents = { agents: Agent[]; defaultAgentId: string; settled: boolean; error: string | null; retry: () => void };
export type HostVozozorRows = { rows: VozozorRow[]; error: string | null };

const failureText = (data: unknown, error: unknown) => (data === undefined && error != null ? errorText(error) : null);

function agentsShape(result: UseQueryResult<unknown>): HostAgents {
  const data = result.data as { agents?: unknown; default_agent_id?: unknown } | undefined;
  return {
    agents: Array.isArray(data?.agents) ? (data.agents as Agent[]) : [],
    defaultAgentId: typeof data?.default_agent_id === "string" ? data.default_agent_id : "",
    settled: data !== undefined,
    error: failureText(data, result.error),
    retry: () => void result.refetch(),
  };
}

function rowsShape(result: UseQueryResult<unknown>): HostVozozorRows {
  return { rows: Array.isArray(result.data) ? (result.data as VozozorRow[]) : [], error: failureText(result.data, result.error) };
}

export function useAgentsByHost(hostIds: readonly string[], conn: Record<string, ConnectionRecord>): Map<string, HostAgents> {
  return usePerHost(hostIds, (host) => ({ ...agentsListQuery(host), enabled: isConnected(conn[host]) }), agentsShape);
}

export function useVozozorRowsByHost(hostIds: readonly string[], conn: Record<string, ConnectionRecord>): Map<string, HostVozozorRows> {
  return usePerHost(hostIds, (host) => ({ ...vozozorStatusQuery(host), enabled: isConnected(conn[host]) }), rowsShape);
}
