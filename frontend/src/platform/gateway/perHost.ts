// One shared query per machine, combined into a map from host id to what the caller takes of each
// result. The map is rebuilt only when the host ids or a result change; the shaping function is
// taken as it was at the last commit.

import { useQueries, type UseQueryOptions, type UseQueryResult } from "@tanstack/react-query";
import { useCallback } from "react";
import { useLatest } from "../../shared/latest";
import { useStableList } from "../../shared/stable";

// Each definition's key and error are its own types; the query function's context makes them
// invariant, so no single option type takes them all. The result type is the caller's word.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyKeyOptions<T> = UseQueryOptions<T, any, T, any>;

/** `shape` answers undefined for a host that is left out of the map. */
export function usePerHost<T, R>(
  hosts: readonly string[],
  definitionFor: (host: string) => AnyKeyOptions<T>,
  shape: (result: UseQueryResult<T, Error>, host: string) => R | undefined,
): Map<string, R> {
  const ids = useStableList(hosts);
  const latestShape = useLatest(shape);
  const combine = useCallback(
    (results: UseQueryResult<T, Error>[]) => {
      const map = new Map<string, R>();
      results.forEach((result, i) => {
        const host = ids[i];
        if (host === undefined) return;
        const value = latestShape.current(result, host);
        if (value !== undefined) map.set(host, value);
      });
      return map;
    },
    [ids, latestShape],
  );
  return useQueries({ queries: ids.map(definitionFor), combine });
}

/** The hosts whose query has data, each mapped by `select`. */
export function usePerHostData<T, R>(hosts: readonly string[], definitionFor: (host: string) => AnyKeyOptions<T>, select: (data: T, host: string) => R): Map<string, R> {
  return usePerHost(hosts, definitionFor, (result, host) => (result.data === undefined ? undefined : select(result.data, host)));
}
