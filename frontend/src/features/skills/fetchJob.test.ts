import { describe, expect, it } from "vitest";
import { shell } from "../../test/shellDouble";
import { fetchAndInstallAll, fetchSkills, POLL_MS } from "./fetchJob";
import { gatewayCalls } from "../../test/skillGateways";

type Job = { id: string; state: string; error?: string | null; found?: unknown[] };
const ok = (path: string) => ({ path, name: path, description: "" });
const bad = (path: string, problem: string) => ({ path, name: path, description: "", problem });

/** A gateway whose fetch starts `first` and whose status reads give `later`, one per read. */
function gateway(first: Job, later: Array<Job[] | Error>) {
  let reads = 0;
  shell().handle("gw_request", (args) => {
    if (args.method === "skills.fetch") return { job: first };
    if (args.method === "skills.fetch_status") {
      const next = later[Math.min(reads++, later.length - 1)];
      if (next instanceof Error) throw { type: "rpc", code: -32000, message: next.message };
      return { jobs: next };
    }
    if (args.method === "skills.install") return { skills: [{ name: "installed" }] };
    throw { type: "rpc", code: -32601, message: "no such method" };
  });
}

const waits: number[] = [];
const noWait = async (ms: number) => {
  waits.push(ms);
};

describe("fetching and installing from a link", () => {
  it("reads the job while it runs, then installs every entry without a problem", async () => {
    waits.length = 0;
    gateway({ id: "j1", state: "running" }, [
      [{ id: "other", state: "running" }, { id: "j1", state: "running" }],
      [{ id: "j1", state: "succeeded", found: [ok("skills/a"), bad("skills/b", "no SKILL.md"), ok("skills/c")] }],
    ]);
    await expect(fetchAndInstallAll("local", "https://github.com/o/r", noWait)).resolves.toEqual({ skills: [{ name: "installed" }] });
    expect(waits).toEqual([POLL_MS, POLL_MS]);
    expect(gatewayCalls().map((c) => [c.method, c.params])).toEqual([
      ["skills.fetch", { source: "https://github.com/o/r" }],
      ["skills.fetch_status", {}],
      ["skills.fetch_status", {}],
      ["skills.install", { job_id: "j1", paths: ["skills/a", "skills/c"] }],
    ]);
  });

  it("stops reading a running job once the fetch is no longer wanted", async () => {
    gateway({ id: "j", state: "running" }, [[{ id: "j", state: "running" }]]);
    let reads = 0;
    const wanted = () => reads++ < 1;
    await expect(fetchSkills("local", "src", noWait, wanted)).rejects.toThrow();
    expect(gatewayCalls().filter((c) => c.method === "skills.fetch_status")).toHaveLength(1);
  });

  const failures: Array<{ name: string; first: Job; later: Array<Job[] | Error>; text: string }> = [
    { name: "the job is no longer listed", first: { id: "j", state: "running" }, later: [[]], text: "The fetch was lost; try again." },
    { name: "a status read fails", first: { id: "j", state: "running" }, later: [new Error("gateway went away")], text: "gateway went away" },
    { name: "the job failed with a reason", first: { id: "j", state: "running" }, later: [[{ id: "j", state: "failed", error: "repository not found" }]], text: "repository not found" },
    { name: "the job failed without one", first: { id: "j", state: "failed" }, later: [], text: "The fetch failed." },
    {
      name: "every entry has a problem",
      first: { id: "j", state: "succeeded", found: [bad("a", "no SKILL.md in a"), bad("b", "too big")] },
      later: [],
      text: "no SKILL.md in a",
    },
    { name: "nothing was found", first: { id: "j", state: "succeeded", found: [] }, later: [], text: "No skill found there." },
  ];
  it.each(failures)("fails when $name", async ({ first, later, text }) => {
    gateway(first, later);
    await expect(fetchAndInstallAll("local", "src", noWait)).rejects.toThrow(text);
    expect(gatewayCalls().some((c) => c.method === "skills.install")).toBe(false);
  });
});
