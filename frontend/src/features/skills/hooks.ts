// The per-machine data of the Skills tab: each machine's skills list and MCP list, decoded once per
// answer, with the failure to show when a list could not be read.

import { useQueryClient, type UseQueryResult } from "@tanstack/react-query";
import { useCallback } from "react";
import { errorText, isMethodNotFound } from "../../platform/bridge/errors";
import { usePerHost } from "../../platform/gateway/perHost";
import { skillsListQuery, skillsMcpListQuery } from "../../platform/gateway/queries";
import { isObject } from "../../shared/fields";
import { decodeMcpList, decodeSkillsList, type McpList, type SkillsList } from "../../model/skills/decode";
import { runSkillsSync } from "../../model/skills/sync";

export type HostData<T> = { data?: T; error: string | null; tooOld: boolean };

// Answers are decoded once; the same answer object gives back the same decoded value.
const decoded = new WeakMap<object, { value?: unknown; error?: string }>();

function decodeOnce<T>(raw: unknown, decode: (value: unknown) => T): { value?: T; error?: string } {
  if (typeof raw !== "object" || raw === null) {
    try {
      return { value: decode(raw) };
    } catch (error) {
      return { error: errorText(error) };
    }
  }
  let held = decoded.get(raw);
  if (held === undefined) {
    try {
      held = { value: decode(raw) };
    } catch (error) {
      held = { error: errorText(error) };
    }
    decoded.set(raw, held);
  }
  return held as { value?: T; error?: string };
}

function shapeWith<T>(decode: (value: unknown) => T) {
  return (result: UseQueryResult<unknown, Error>): HostData<T> => {
    if (result.data !== undefined) {
      const { value, error } = decodeOnce(result.data, decode);
      if (value !== undefined) return { data: value, error: null, tooOld: false };
      return { error: error ?? null, tooOld: false };
    }
    if (result.error != null) return { error: errorText(result.error), tooOld: isMethodNotFound(result.error) };
    return { error: null, tooOld: false };
  };
}

const shapeSkills = shapeWith(decodeSkillsList);
const shapeMcp = shapeWith(decodeMcpList);

export function useSkillLists(hosts: readonly string[]): Map<string, HostData<SkillsList>> {
  return usePerHost(hosts, skillsListQuery, shapeSkills);
}

export function useMcpLists(hosts: readonly string[]): Map<string, HostData<McpList>> {
  return usePerHost(hosts, skillsMcpListQuery, shapeMcp);
}

/** After a change to skills: a sync over the machines, then every skills list fetched again. */
export function useSkillsRefresh(hosts: readonly string[]) {
  const client = useQueryClient();
  return useCallback(
    () => runSkillsSync(hosts, () => void client.invalidateQueries({ queryKey: ["skills.list"] })),
    [client, hosts],
  );
}

/** After a change to MCP servers: every MCP list fetched again. */
export function useMcpRefresh() {
  const client = useQueryClient();
  return useCallback(() => client.invalidateQueries({ queryKey: ["skills.mcp_list"] }), [client]);
}

/** Stores a machine's new skills list, as an answer to a change made there. */
export function useStoreSkillsList() {
  const client = useQueryClient();
  return useCallback(
    (host: string, answer: unknown) => {
      // Anything but an object is no list; the refresh that follows reads the machine again.
      if (isObject(answer)) client.setQueryData(skillsListQuery(host).queryKey, answer);
    },
    [client],
  );
}
