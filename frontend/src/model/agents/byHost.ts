// The agents each connected machine offers and the readiness rows of its agent programs, one
// shared query per machine. Both answers are decoded entry by entry: an entry that does not name
// its agent is dropped, and its neighbours stay.

import type { UseQueryResult } from "@tanstack/react-query";
import { errorText } from "../../platform/bridge/errors";
import { isConnected, type ConnectionRecord } from "../../platform/connection/store";
import { usePerHost } from "../../platform/gateway/perHost";
import { agentsListQuery, vozozorStatusQuery } from "../../platform/gateway/queries";
import { isObject } from "../../shared/fields";
import { agentInfosOf, statusRowsOf } from "./barAgents";
import type { Agent, VozozorRow } from "./readiness";

export type HostAgents = { agents: Agent[]; defaultAgentId: string; settled: boolean; error: string | null; retry: () => void };
export type HostVozozorRows = { rows: VozozorRow[]; error: string | null };

const failureText = (data: unknown, error: unknown) => (data === undefined && error != null ? errorText(error) : null);

function agentsShape(result: UseQueryResult<unknown>): HostAgents {
  const data = result.data;
  const defaultAgentId = isObject(data) && typeof data.default_agent_id === "string" ? data.default_agent_id : "";
  return {
    agents: agentInfosOf(data),
    defaultAgentId,
    settled: data !== undefined,
    error: failureText(data, result.error),
    retry: () => void result.refetch(),
  };
}

// An agent without a label is named by its id, as everywhere else.
const named = (row: VozozorRow): VozozorRow => (row.label === "" ? { ...row, label: row.vozozor } : row);

function rowsShape(result: UseQueryResult<unknown>): HostVozozorRows {
  return { rows: statusRowsOf(result.data).map(named), error: failureText(result.data, result.error) };
}

export function useAgentsByHost(hostIds: readonly string[], conn: Record<string, ConnectionRecord>): Map<string, HostAgents> {
  return usePerHost(hostIds, (host) => ({ ...agentsListQuery(host), enabled: isConnected(conn[host]) }), agentsShape);
}

export function useVozozorRowsByHost(hostIds: readonly string[], conn: Record<string, ConnectionRecord>): Map<string, HostVozozorRows> {
  return usePerHost(hostIds, (host) => ({ ...vozozorStatusQuery(host), enabled: isConnected(conn[host]) }), rowsShape);
}
