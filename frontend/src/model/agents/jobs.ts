// Long-running agent jobs on a machine (install, uninstall, sign-in): the gateway runs them, the
// page starts them and follows them by polling the status methods every 2 s while any is active.
//
//   startInstall("local", "claude");
//   const jobs = useAgentJobs("local"); // "install:claude" → { phase: "running", job }

import { errorText, isMethodNotFound } from "../../platform/bridge/errors";
import * as gw from "../../platform/gateway/request";
import { createStore, useStore } from "../../shared/store";
import { analyticsAgentId, trackEvent } from "../../platform/telemetry/analytics";
import type { JobKind } from "./readiness";

export type AgentJob = { vozozor: string; state: string; started_at_ms: number; [field: string]: unknown };

export type JobEntry =
  | { phase: "starting" }
  | { phase: "running"; job: AgentJob }
  | { phase: "done"; job: AgentJob }
  | { phase: "failed"; job: AgentJob | null; message: string };

type JobMap = Record<string, JobEntry>;

export const agentJobsStore = createStore<{ byHost: Record<string, JobMap> }>()(() => ({ byHost: {} }));

const NO_JOBS: JobMap = {};
const POLL_EVERY_MS = 2000;
const DONE_SHOWN_MS = 6000;
const KINDS: readonly JobKind[] = ["install", "uninstall", "login"];

const FAILED_TEXT: Record<JobKind, string> = {
  install: "install failed",
  uninstall: "uninstall failed",
  login: "sign-in failed",
};
export const JOB_GONE_TEXT = "the job is no longer running on the host (the gateway may have restarted) — retry";
export const UNINSTALL_UNSUPPORTED_TEXT =
  "This machine's gateway can't uninstall agents yet. Update or restart it, then uninstall again.";

const STATUS: Record<JobKind, (host: string) => Promise<unknown>> = {
  install: gw.vozozorInstallStatus,
  uninstall: gw.vozozorUninstallStatus,
  login: gw.vozozorAuthLoginStatus,
};

export const jobKey = (kind: JobKind, vozozor: string) => `${kind}:${vozozor}`;

export function agentJobs(host: string): JobMap {
  return agentJobsStore.getState().byHost[host] ?? NO_JOBS;
}

export function useAgentJobs(host: string): JobMap {
  return useStore(agentJobsStore, (s) => s.byHost[host] ?? NO_JOBS);
}

export function isActive(entry: JobEntry | undefined): boolean {
  return entry?.phase === "starting" || entry?.phase === "running";
}

function setEntry(host: string, key: string, entry: JobEntry | undefined): void {
  agentJobsStore.setState((s) => {
    const jobs = { ...(s.byHost[host] ?? {}) };
    if (entry === undefined) {
      if (!(key in jobs)) return s;
      delete jobs[key];
    } else {
      jobs[key] = entry;
    }
    return { byHost: { ...s.byHost, [host]: jobs } };
  });
}

// Listeners of finished jobs.
const finishedListeners = new Set<(host: string) => void>();

export function onAgentJobsFinished(listener: (host: string) => void): () => void {
  const entry = (host: string) => listener(host);
  finishedListeners.add(entry);
  return () => {
    finishedListeners.delete(entry);
  };
}

/** Something outside the jobs changed a machine's agents (a stored secret, a sign-out): its lists read them again. */
export function announceAgentsChanged(host: string): void {
  announceFinished(host);
}

function announceFinished(host: string): void {
  for (const listener of [...finishedListeners]) {
    try {
      listener(host);
    } catch (error) {
      queueMicrotask(() => {
        throw error;
      });
    }
  }
}

const asJobs = (value: unknown): AgentJob[] =>
  Array.isArray(value)
    ? value.filter(
        (j): j is AgentJob =>
          typeof j === "object" && j !== null && typeof (j as AgentJob).vozozor === "string" && typeof (j as AgentJob).state === "string",
      )
    : [];

async function startJob(
  host: string,
  kind: JobKind,
  vozozor: string,
  request: () => Promise<Record<string, unknown>>,
  nothingToDo: string | null,
): Promise<void> {
  const key = jobKey(kind, vozozor);
  setEntry(host, key, { phase: "starting" });
  let result: Record<string, unknown>;
  try {
    result = (await request()) ?? {};
  } catch (error) {
    const message = kind === "uninstall" && isMethodNotFound(error) ? UNINSTALL_UNSUPPORTED_TEXT : errorText(error);
    setEntry(host, key, { phase: "failed", job: null, message });
    return;
  }
  const [job] = asJobs([result.job]);
  if ((nothingToDo !== null && result[nothingToDo] === true) || job === undefined) {
    setEntry(host, key, undefined);
    announceFinished(host);
    return;
  }
  if (job.state === "failed") setEntry(host, key, { phase: "failed", job, message: FAILED_TEXT[kind] });
  else setEntry(host, key, { phase: "running", job });
}

export function startInstall(host: string, vozozor: string): Promise<void> {
  setEntry(host, jobKey("uninstall", vozozor), undefined);
  return startJob(host, "install", vozozor, () => gw.vozozorInstall(host, { vozozor }), "already_installed");
}

export function startUninstall(host: string, vozozor: string): Promise<void> {
  setEntry(host, jobKey("install", vozozor), undefined);
  return startJob(host, "uninstall", vozozor, () => gw.vozozorUninstall(host, { vozozor }), "not_installed");
}

export function startSignIn(host: string, vozozor: string): Promise<void> {
  return startJob(host, "login", vozozor, () => gw.vozozorAuthLogin(host, { vozozor }), null);
}

export function dismissFailedJob(host: string, kind: JobKind, vozozor: string): void {
  const key = jobKey(kind, vozozor);
  if (agentJobs(host)[key]?.phase === "failed") setEntry(host, key, undefined);
}

/** Follows the jobs a machine runs that this page did not start (or started before a reload). */
export async function resumeAgentJobs(host: string): Promise<void> {
  await Promise.all(
    KINDS.map(async (kind) => {
      let jobs: AgentJob[];
      try {
        jobs = asJobs(await STATUS[kind](host));
      } catch {
        return;
      }
      for (const job of jobs) {
        const key = jobKey(kind, job.vozozor);
        if (job.state === "running" && !isActive(agentJobs(host)[key])) setEntry(host, key, { phase: "running", job });
      }
    }),
  );
}

// Polling, per host.
const timers = new Map<string, ReturnType<typeof setInterval>>();
const polling = new Set<string>();

/** The newest job of a vozozor in a status answer. */
function newestJob(jobs: readonly AgentJob[], vozozor: string): AgentJob | undefined {
  let newest: AgentJob | undefined;
  for (const job of jobs) {
    if (job.vozozor === vozozor && (newest === undefined || job.started_at_ms > newest.started_at_ms)) newest = job;
  }
  return newest;
}

async function poll(host: string): Promise<void> {
  if (polling.has(host)) return;
  polling.add(host);
  let succeeded = false;
  try {
    for (const kind of KINDS) {
      const noted = new Map<string, number>();
      for (const [key, entry] of Object.entries(agentJobs(host))) {
        if (key.startsWith(`${kind}:`) && entry.phase === "running") noted.set(key, entry.job.started_at_ms);
      }
      if (noted.size === 0) continue;
      let jobs: AgentJob[];
      try {
        jobs = asJobs(await STATUS[kind](host));
      } catch {
        continue;
      }
      for (const [key, startedAt] of noted) {
        const entry = agentJobs(host)[key];
        // Changed meanwhile (dismissed, restarted): not this poll's to decide.
        if (entry?.phase !== "running" || entry.job.started_at_ms !== startedAt) continue;
        const job = newestJob(jobs, entry.job.vozozor);
        if (job === undefined) {
          setEntry(host, key, { phase: "failed", job: entry.job, message: JOB_GONE_TEXT });
        } else if (job.started_at_ms < startedAt) {
          // An older job of the same agent.
        } else if (job.state === "running") {
          setEntry(host, key, { phase: "running", job });
        } else if (job.state === "succeeded") {
          succeeded = true;
          if (kind === "install") trackEvent({ name: "agent_installed", agent_id: analyticsAgentId(entry.job.vozozor) });
          if (kind === "login") {
            setEntry(host, key, undefined);
          } else {
            const done: JobEntry = { phase: "done", job };
            setEntry(host, key, done);
            setTimeout(() => {
              if (agentJobs(host)[key] === done) setEntry(host, key, undefined);
            }, DONE_SHOWN_MS);
          }
        } else {
          setEntry(host, key, { phase: "failed", job, message: FAILED_TEXT[kind] });
        }
      }
    }
  } finally {
    polling.delete(host);
  }
  if (succeeded) announceFinished(host);
}

function syncTimer(host: string): void {
  const active = Object.values(agentJobs(host)).some(isActive);
  const timer = timers.get(host);
  if (active && timer === undefined) {
    timers.set(
      host,
      setInterval(() => void poll(host), POLL_EVERY_MS),
    );
    void poll(host);
  } else if (!active && timer !== undefined) {
    clearInterval(timer);
    timers.delete(host);
  }
}

agentJobsStore.subscribe((state, previous) => {
  for (const host of Object.keys(state.byHost)) {
    if (state.byHost[host] !== previous.byHost[host]) syncTimer(host);
  }
});
