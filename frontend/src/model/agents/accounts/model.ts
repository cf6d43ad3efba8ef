// The accounts an agent runs under on a machine: which one "Sign out…" acts on, what each kind's
// sign-out confirmation says, the short usage line of an account, and the page-wide labels of the
// account operations still running.

import { queryOptions } from "@tanstack/react-query";
import * as gw from "../../../platform/gateway/request";
import type { AgentAccounts } from "../../newchat/decode";
import { isObject } from "../../../shared/fields";
import { createStore, useStore } from "../../../shared/store";
import { hasUsage, USAGE_WINDOWS, usageWindow } from "../../attention/marks";

export { accountsQuery } from "../../newchat/queries";
export type { AgentAccounts };
export type AgentAccount = AgentAccounts["accounts"][number];

export const accountName = (account: AgentAccount): string => (account.name?.trim() ? account.name : account.id);

/** The account "Sign out…" in the agent's menu acts on; only a signed-in agent has one. */
export function signedInAccount(answer: AgentAccounts | undefined, auth: string): AgentAccount | null {
  if (answer === undefined || auth !== "yes") return null;
  const held = answer.accounts.find((a) => a.kind === "held");
  if (held !== undefined) return held;
  if (answer.logout_command === null) return null;
  return answer.accounts.find((a) => a.kind === "own_login") ?? null;
}

/** Whether the page can sign this account out (or remove it). */
export function canSignOut(account: AgentAccount, answer: AgentAccounts): boolean {
  if (account.kind === "own_login") return answer.logout_command !== null;
  return account.kind === "held" || account.kind === "named";
}

export type SignOutWords = { title: string; body: string; button: string; pending: string };

export function signOutWords(account: AgentAccount, answer: AgentAccounts, agent: string, machine: string): SignOutWords {
  const name = accountName(account);
  if (account.kind === "named") {
    return {
      title: `Remove ${name} from ${machine}?`,
      body: `The gateway forgets this ${agent} account. Chats on it move to the default account on their next start.`,
      button: "Remove",
      pending: "Removing…",
    };
  }
  const title = `Sign ${agent} out on ${machine}?`;
  if (account.kind === "held") {
    return {
      title,
      body: `The gateway forgets the ${name.toLowerCase()} it holds for ${agent}. Chats on it move to the default account on their next start.`,
      button: "Sign out",
      pending: "Signing out…",
    };
  }
  return {
    title,
    body: `Runs \`${answer.logout_command ?? ""}\` on ${machine}. That signs ${agent} out for everything on the machine, including your own terminal. Named accounts stay.`,
    button: "Sign out",
    pending: "Signing out…",
  };
}

export const accountUsageQuery = (host: string, vozozor: string, account: string) =>
  queryOptions({
    queryKey: ["vozozor.usage", host, vozozor, account],
    queryFn: () => gw.vozozorUsage(host, { vozozor, account }),
    staleTime: 60_000,
    retry: false,
  });

const NO_PUBLISHED_WINDOWS = /doesn't publish account rate-limit windows/i;

/** The words for a usage answer's detail when it has no figures. */
export function noFiguresText(detail: string): string {
  return NO_PUBLISHED_WINDOWS.test(detail) ? "Doesn't report usage." : detail;
}

export type UsageLine = { text: string; red: boolean; tooltip: string | null };

/** "5h 40% · Week 12%", or what stands in for the figures; null without an answer. */
export function accountUsageLine(answer: unknown): UsageLine | null {
  if (!isObject(answer)) return null;
  const usage = isObject(answer.usage) ? answer.usage : null;
  const detail = typeof answer.detail === "string" ? answer.detail.trim() : "";
  if (usage !== null && hasUsage(usage)) {
    const parts: string[] = [];
    let red = false;
    for (const { key, short } of USAGE_WINDOWS) {
      const window = usageWindow(usage, key);
      if (window === undefined || !Number.isFinite(window.pct)) continue;
      parts.push(`${short} ${Math.round(window.pct)}%`);
      if (window.pct >= 90) red = true;
    }
    return { text: parts.join(" · "), red, tooltip: null };
  }
  if (/api billing/i.test(detail)) return { text: "API billing", red: false, tooltip: detail };
  if (detail === "") return null;
  return { text: noFiguresText(detail), red: false, tooltip: detail };
}

// Account operations in progress, page-wide, so that a row still shows "Signing out…" after its
// panel was closed and opened again.
type Pending = Record<string, Record<string, string>>;
export const pendingAccountsStore = createStore<{ byAgent: Pending }>()(() => ({ byAgent: {} }));

const agentKey = (host: string, vozozor: string) => `${host}\u0000${vozozor}`;
const NONE: Record<string, string> = {};

export function setPendingAccount(host: string, vozozor: string, account: string, label: string | null): void {
  pendingAccountsStore.setState((s) => {
    const key = agentKey(host, vozozor);
    if ((s.byAgent[key]?.[account] ?? null) === label) return s;
    const current = { ...(s.byAgent[key] ?? {}) };
    if (label === null) delete current[account];
    else current[account] = label;
    return { byAgent: { ...s.byAgent, [key]: current } };
  });
}

export function usePendingAccounts(host: string, vozozor: string): Record<string, string> {
  return useStore(pendingAccountsStore, (s) => s.byAgent[agentKey(host, vozozor)] ?? NONE);
}
