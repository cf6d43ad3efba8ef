// Fetching skills from a link: the machine starts a job, the page reads the job every 700 ms while
// it runs, and what the job found is then installed. Failures reject with the sentence to show.

import { errorText } from "../../platform/bridge/errors";
import { skillsFetch, skillsFetchStatus, skillsInstall } from "../../platform/gateway/request";
import { decodeFetchJob, decodeFetchJobs, type FetchJob } from "../../model/skills/decode";

export const POLL_MS = 700;

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Starts a fetch of `source` on `host` and waits for the job to end; resolves with a succeeded job.
 * Once `wanted` says no (the dialog was closed or moved on), the job is no longer read.
 */
export async function fetchSkills(
  host: string,
  source: string,
  wait: (ms: number) => Promise<void> = pause,
  wanted: () => boolean = () => true,
): Promise<FetchJob> {
  let job = decodeFetchJob(await skillsFetch(host, source));
  while (job.state === "running") {
    await wait(POLL_MS);
    if (!wanted()) throw new Error("The fetch is no longer wanted.");
    let jobs;
    try {
      jobs = decodeFetchJobs(await skillsFetchStatus(host));
    } catch (error) {
      throw new Error(errorText(error), { cause: error });
    }
    const same = jobs.find((j) => j.id === job.id);
    if (same === undefined) throw new Error("The fetch was lost; try again.");
    job = same;
  }
  if (job.state !== "succeeded") throw new Error(job.error !== null && job.error !== "" ? job.error : "The fetch failed.");
  return job;
}

/** The entries of a job that can be installed. */
export const installable = (job: FetchJob) => job.found.filter((entry) => entry.problem === null || entry.problem === "");

/** Fetches `source` and installs everything it found; resolves with the machine's new skills list. */
export async function fetchAndInstallAll(host: string, source: string, wait?: (ms: number) => Promise<void>): Promise<unknown> {
  const job = await fetchSkills(host, source, wait);
  const paths = installable(job).map((entry) => entry.path);
  if (paths.length === 0) throw new Error(job.found[0]?.problem ?? "No skill found there.");
  return skillsInstall(host, job.id, paths);
}
