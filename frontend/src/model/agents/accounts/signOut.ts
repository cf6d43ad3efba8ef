// Signing an account out, or removing it: a named account and a login the gateway holds are one
// request each; the agent's own login runs its logout command on the machine as a job, which is
// followed until it ends.

import type { QueryClient } from "@tanstack/react-query";
import { errorText } from "../../../platform/bridge/errors";
import * as gw from "../../../platform/gateway/request";
import { isObject } from "../../../shared/fields";
import { toast, toastError } from "../../../platform/toast";
import { announceAgentsChanged } from "../jobs";
import { accountName, setPendingAccount, type AgentAccount } from "./model";

export const LOGOUT_POLL_MS = 700;
export const LOGOUT_LIMIT_MS = 60_000;

type LogoutJob = { state: string; log_tail: string; started_at_ms: number };

function logoutJobOf(jobs: unknown, vozozor: string): LogoutJob | null {
  if (!Array.isArray(jobs)) return null;
  let newest: LogoutJob | null = null;
  for (const job of jobs) {
    if (!isObject(job) || job.vozozor !== vozozor || typeof job.state !== "string") continue;
    const started = typeof job.started_at_ms === "number" ? job.started_at_ms : 0;
    if (newest === null || started > newest.started_at_ms) {
      newest = { state: job.state, log_tail: typeof job.log_tail === "string" ? job.log_tail : "", started_at_ms: started };
    }
  }
  return newest;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Follows the logout job until it is gone, ends, or the time is up; a job that did not succeed fails. */
async function followLogout(host: string, vozozor: string, startedAt: number): Promise<void> {
  let last: LogoutJob | null = null;
  for (;;) {
    await wait(LOGOUT_POLL_MS);
    const job = logoutJobOf(await gw.vozozorAuthLoginStatus(host), vozozor);
    if (job === null) break;
    last = job;
    if (job.state !== "running" || Date.now() - startedAt >= LOGOUT_LIMIT_MS) break;
  }
  if (last !== null && last.state !== "succeeded") throw new Error(last.log_tail.trim() || `sign-out ${last.state}`);
}

export type SignOutTarget = { client: QueryClient; host: string; vozozor: string; agent: string; machine: string; account: AgentAccount };

/** Resolves with what the user was told. */
export async function signOutAccount({ client, host, vozozor, agent, machine, account }: SignOutTarget): Promise<{ ok: boolean; text: string }> {
  const named = account.kind === "named";
  setPendingAccount(host, vozozor, account.id, named ? "Removing…" : "Signing out…");
  try {
    if (named) {
      await gw.vozozorAccountsRemove(host, vozozor, account.id);
    } else if (account.kind === "held") {
      await gw.vozozorAuthClear(host, vozozor);
    } else {
      const startedAt = Date.now();
      await gw.vozozorAuthLogout(host, vozozor);
      await followLogout(host, vozozor, startedAt);
    }
    announceAgentsChanged(host);
    void client.invalidateQueries({ queryKey: ["vozozor.usage", host] });
    void client.invalidateQueries({ queryKey: ["vozozor.accounts_list", host, vozozor] });
    const text = named ? `Removed ${accountName(account)}` : `${agent} signed out on ${machine}`;
    toast(text);
    return { ok: true, text };
  } catch (error) {
    const text = `Couldn't sign out: ${errorText(error)}`;
    toastError(text);
    return { ok: false, text };
  } finally {
    setPendingAccount(host, vozozor, account.id, null);
  }
}
