// The shared query definitions through which screens read gateway and account data: key, fetch
// and tuning in one place, so every screen that shows the same thing shares one cache entry. Keys
// begin with the method (or topic) and the host id, so that a host's entries can be found and
// pruned.
//
//   const { data } = useQuery(agentsListQuery(host));
//   refreshAgentQueries(client, host);

import { queryOptions, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { accountMachines, accountStatus, backendConfig, hostList } from "../bridge/commands";
import { errorText, isTimeout } from "../bridge/errors";
import { isObject } from "../../shared/fields";
import { z } from "../../shared/schema";
import { registerAgentIcons } from "./icons";
import * as gw from "./request";
import type { AgentInfo } from "./types";

type Result = Record<string, unknown>;

const SECOND = 1000;
const NEVER_STALE = Infinity;
const MAX_AGENTS = 500;
// The Changes section shows at most this many checkouts, so no more are diffed.
const MAX_CHECKOUTS = 100;

/** A failed fetch is tried again at most twice, and only after a time-out. */
export function retryOnTimeout(failureCount: number, error: unknown): boolean {
  return failureCount < 2 && isTimeout(error);
}

export const workspacesQuery = (host: string) =>
  queryOptions({ queryKey: ["workspaces", host], queryFn: () => gw.workspaceList(host), staleTime: 0, retry: false });

export const vozozorStatusQuery = (host: string) =>
  queryOptions({
    queryKey: ["vozozor.status", host],
    queryFn: () => gw.vozozorStatus(host),
    staleTime: 60 * SECOND,
    retry: retryOnTimeout,
  });

export const skillsListQuery = (host: string) =>
  queryOptions({ queryKey: ["skills.list", host], queryFn: () => gw.skillsList(host), staleTime: 30 * SECOND, retry: retryOnTimeout });

export const skillsMcpListQuery = (host: string) =>
  queryOptions({ queryKey: ["skills.mcp_list", host], queryFn: () => gw.skillsMcpList(host), staleTime: 30 * SECOND, retry: retryOnTimeout });

/** An `agents.list` answer: its agents decoded one by one, its other fields as the gateway sent them. */
export type AgentList = Result & { agents: AgentInfo[] };

const agentText = z.string().optional().catch(undefined);
const agentNullableText = z.string().nullable().optional().catch(undefined);
// A field of the wrong type is left out rather than costing the agent; only the id is required.
const agentInfoSchema = z.looseObject({
  id: z.string().min(1),
  display_name: agentText,
  description: agentNullableText,
  notes: agentNullableText,
  icon_light: agentNullableText,
  icon_dark: agentNullableText,
  subscription_url: agentNullableText,
});

/** The answer with each agent decoded alone: one without an id is dropped and its neighbours stay. */
export function decodeAgentList(value: unknown): AgentList {
  const unreadable = new Error("The gateway sent an unreadable agent list.");
  if (!isObject(value)) throw unreadable;
  const list = value.agents ?? [];
  if (!Array.isArray(list) || list.length > MAX_AGENTS) throw unreadable;
  const agents = list.flatMap((entry) => {
    const parsed = agentInfoSchema.safeParse(entry);
    return parsed.success ? [parsed.data] : [];
  });
  return { ...value, agents };
}

export const agentsListQuery = (host: string) =>
  queryOptions({
    queryKey: ["agents.list", host],
    queryFn: async (): Promise<AgentList> => {
      const result = decodeAgentList(await gw.agentsList(host));
      registerAgentIcons(host, result.agents);
      return result;
    },
    staleTime: 60 * SECOND,
    retry: retryOnTimeout,
  });

export const vozozorUsageQuery = (host: string, vozozor: string) =>
  queryOptions({
    queryKey: ["vozozor.usage", host, vozozor],
    queryFn: async ({ client, queryKey }): Promise<Result> => {
      const next = await gw.vozozorUsage(host, { vozozor });
      const previous = client.getQueryData<Result>(queryKey);
      // An account that did not answer this time keeps showing its last known usage.
      if (previous?.usage != null && next.usage == null) {
        return { ...previous, detail: typeof next.detail === "string" ? next.detail : "The account didn't answer." };
      }
      return next;
    },
    staleTime: 60 * SECOND,
    retry: retryOnTimeout,
  });

export const usageSettingsQuery = (host: string) =>
  queryOptions({ queryKey: ["usage.settings", host], queryFn: () => gw.usageSettings(host), staleTime: 60 * SECOND, retry: retryOnTimeout });

export const usageSummaryQuery = (host: string, groups: string[], fromMs: number, utcOffsetMin: number) =>
  queryOptions({
    queryKey: ["usage.summary", host, groups.join("+"), fromMs, utcOffsetMin],
    queryFn: () =>
      gw.usageSummary(host, { from_ms: fromMs, to_ms: Date.now() + 60 * SECOND, group_by: groups, utc_offset_min: utcOffsetMin }),
    staleTime: 60 * SECOND,
    retry: retryOnTimeout,
  });

export const worktreeListQuery = (host: string, folder: string) =>
  queryOptions({
    queryKey: ["worktree.list", host, folder],
    queryFn: () => gw.worktreeList(host, { workspace_path: folder }),
    staleTime: 0,
    retry: false,
  });

export const worktreeDiffQuery = (host: string, worktree: string, base: string) =>
  queryOptions({
    queryKey: ["worktree.diff", host, worktree, base],
    queryFn: () => gw.worktreeDiff(host, { worktree_path: worktree, base_ref: base }),
    staleTime: 0,
    retry: false,
  });

export const worktreeUnattachedQuery = (host: string, folder: string) =>
  queryOptions({
    queryKey: ["worktree.unattached", host, folder],
    queryFn: () => gw.worktreeUnattached(host, { workspace_path: folder }),
    staleTime: 15 * SECOND,
    refetchInterval: 30 * SECOND,
    retry: false,
  });

export const worktreeHiddenQuery = (host: string, folder: string) =>
  queryOptions({
    queryKey: ["worktree.hidden", host, folder],
    queryFn: () => gw.worktreeHidden(host, { workspace_path: folder }),
    staleTime: 15 * SECOND,
    refetchInterval: 30 * SECOND,
    retry: false,
  });

export const fsListQuery = (host: string, path: string | null) => {
  const trimmed = path?.trim() ?? "";
  return queryOptions({
    queryKey: ["fs.list", host, trimmed === "" ? null : path],
    queryFn: () => gw.fsList(host, trimmed === "" ? {} : { path }),
    staleTime: 0,
    retry: false,
  });
};

/** The folder asked for, or the home folder when it cannot be listed. */
export const fsListOrHomeQuery = (host: string, path: string | null) =>
  queryOptions({
    queryKey: ["fs.list", host, path, "or home"],
    queryFn: async () => {
      if (path !== null && path.trim() !== "") {
        try {
          return await gw.fsList(host, { path });
        } catch {
          // Falls back to the home folder below.
        }
      }
      return gw.fsList(host, {});
    },
    staleTime: 0,
    retry: false,
  });

export const checkoutsQuery = (host: string, session: string) =>
  queryOptions({
    queryKey: ["session.checkouts", host, session],
    queryFn: () => gw.sessionCheckouts(host, { session_id: session }),
    staleTime: NEVER_STALE,
    retry: false,
  });

const checkoutSchema = z.looseObject({
  checkout: z.string(),
  branch: z.string().nullable().optional(),
  base_ref: z.string().nullable().optional(),
});
export type Checkout = z.infer<typeof checkoutSchema>;
export type CheckoutDiff = { checkout: Checkout; files: unknown[] | null; error: string | null };

/** A checkout on its own base branch shows only when it has changes of its own. */
function onItsOwnBase(checkout: Checkout): boolean {
  const { branch, base_ref: base } = checkout;
  if (branch == null || typeof base !== "string") return false;
  return base === branch || base.endsWith(`/${branch}`);
}

/** The readable checkouts of an answer, each decoded alone; an absent list counts as empty. */
function decodeCheckouts(value: unknown): Checkout[] {
  const list = value ?? [];
  if (!Array.isArray(list)) throw new Error("The gateway sent an unreadable checkout list.");
  return list.slice(0, MAX_CHECKOUTS).flatMap((entry) => {
    const parsed = checkoutSchema.safeParse(entry);
    return parsed.success ? [parsed.data] : [];
  });
}

export const checkoutDiffsQuery = (host: string, session: string) =>
  queryOptions({
    queryKey: ["session.checkouts", host, session, "diffs"],
    queryFn: async (): Promise<CheckoutDiff[]> => {
      const checkouts = decodeCheckouts(await gw.sessionCheckouts(host, { session_id: session }));
      const diffs = await Promise.all(
        checkouts.map(async (checkout): Promise<CheckoutDiff> => {
          try {
            const files = await gw.worktreeDiff(host, { worktree_path: checkout.checkout, base_ref: checkout.base_ref });
            return { checkout, files: files ?? [], error: null };
          } catch (error) {
            return { checkout, files: null, error: errorText(error) };
          }
        }),
      );
      return diffs.filter((d) => !onItsOwnBase(d.checkout) || (d.files !== null && d.files.length > 0));
    },
    staleTime: NEVER_STALE,
    retry: false,
  });

export const collabAgentsQuery = (host: string) =>
  queryOptions({ queryKey: ["collab.agents", host], queryFn: () => gw.collabAgents(host, false), staleTime: 60 * SECOND, retry: false });

export type CollabIdentity = { machine: unknown; machine_name: unknown } | null;

export const collabIdentityQuery = (host: string) =>
  queryOptions({
    queryKey: ["collab.identity", host],
    queryFn: async (): Promise<CollabIdentity> => {
      const agents = await gw.collabAgents(host, true);
      const own = Array.isArray(agents) ? agents.find((a): a is Result => isObject(a) && a.local === true) : undefined;
      return own === undefined ? null : { machine: own.machine, machine_name: own.machine_name };
    },
    staleTime: NEVER_STALE,
    retry: false,
  });

export const collabChatsQuery = (host: string, session: string, query: string) =>
  queryOptions({
    queryKey: ["collab.chats", host, session, query],
    queryFn: () => gw.collabChats(host, { session_id: session, query: query === "" ? null : query, limit: 20 }),
    staleTime: 10 * SECOND,
    retry: false,
  });

export const collabTreeQuery = (host: string, session: string) =>
  queryOptions({ queryKey: ["collab.tree", host, session], queryFn: () => gw.collabTree(host, session), staleTime: 10 * SECOND, retry: false });

export const collabSettingsQuery = (host: string) =>
  queryOptions({ queryKey: ["collab.settings", host], queryFn: () => gw.collabSettings(host), staleTime: 60 * SECOND, retry: false });

export const collabLinksQuery = (host: string) =>
  queryOptions({ queryKey: ["collab.links", host], queryFn: () => gw.collabLinks(host), staleTime: 30 * SECOND, retry: false });

export const hostListQuery = () =>
  queryOptions({ queryKey: ["sidebar", "hosts"], queryFn: hostList, staleTime: 0, retry: false });

export const accountQuery = () =>
  queryOptions({ queryKey: ["account"], queryFn: accountStatus, staleTime: NEVER_STALE, retry: false });

export const accountMachinesQuery = () =>
  queryOptions({ queryKey: ["account-machines"], queryFn: accountMachines, staleTime: 0, retry: false });

export const backendQuery = () =>
  queryOptions({ queryKey: ["backend"], queryFn: backendConfig, staleTime: NEVER_STALE, retry: false });

/** Marks a host's agent data stale and fetches again what a screen shows. */
export function refreshAgentQueries(client: QueryClient, host: string): void {
  for (const head of ["vozozor.status", "agents.list", "vozozor.models"]) {
    void client.invalidateQueries({ queryKey: [head, host] });
  }
}

// How many mounted screens want hidden chats in the session lists.
let hiddenSessionsWanted = 0;

/** True while a mounted screen wants hidden chats included in the session lists. */
export function wantHiddenSessions(): boolean {
  return hiddenSessionsWanted > 0;
}

/** Includes hidden chats in the session lists while mounted; true once the first refetch has settled. */
export function useHiddenSessions(): boolean {
  const client = useQueryClient();
  const [settled, setSettled] = useState(false);
  useEffect(() => {
    let live = true;
    hiddenSessionsWanted += 1;
    client.invalidateQueries({ queryKey: ["sessions"] }).finally(() => {
      if (live) setSettled(true);
    });
    return () => {
      live = false;
      hiddenSessionsWanted -= 1;
      void client.invalidateQueries({ queryKey: ["sessions"] });
    };
  }, [client]);
  return settled;
}
