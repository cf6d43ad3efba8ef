import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shell } from "../../test/shellDouble";
import { chooseAgent, readinessOf, readinessSummary, splitAgents, usableAgent, type VozozorRow } from "./readiness";

const vrow = (vozozor: string, fields: Partial<VozozorRow> = {}): VozozorRow => ({ vozozor, label: vozozor, installed: true, auth: "yes", ...fields });

describe("readiness", () => {
  it.each([
    ["no row", [], { kind: "unchecked", word: "", blocks: false, dot: "grey" }],
    ["a row the gateway could not check", [vrow("a", { undetermined: true, installed: false })], { kind: "unchecked", word: "Couldn't check" }],
    ["installed and signed in", [vrow("a")], { kind: "connected", word: "Connected", blocks: false, dot: "green", text: "text-2" }],
    ["installed, signed out", [vrow("a", { auth: "no" })], { kind: "signin", word: "Needs sign-in", blocks: true, dot: "orange" }],
    ["installed, sign-in unknown", [vrow("a", { auth: "maybe" })], { kind: "unverified", word: "Sign-in unknown", blocks: false }],
    ["not installed", [vrow("a", { installed: false, detail: "npm missing" })], { kind: "missing", blocks: true, detail: "npm missing" }],
  ])("%s", (_, rows, readiness) => {
    expect(readinessOf("a", rows)).toMatchObject(readiness);
  });

  it("sums up the rows", () => {
    expect(readinessSummary([vrow("a"), vrow("b", { auth: "no" }), vrow("c", { auth: "?" }), vrow("d", { installed: false })])).toEqual({
      total: 4,
      installed: 3,
      ready: 2,
      needSignIn: 1,
      unverified: 1,
      signInNames: ["b"],
    });
  });
});

describe("choosing the agent of a new chat", () => {
  const agents = [{ id: "a" }, { id: "b" }, { id: "c" }];
  const rows = [vrow("a", { auth: "no" }), vrow("b"), vrow("c", { auth: "?" })];
  const chat = (id: string, lastPromptMs: number, createdAtMs = 0, hostId = "local") => ({ hostId, agent_info: { id }, lastPromptMs, createdAtMs });
  const base = { rows: [] as ReturnType<typeof chat>[], hostId: "local", agents, defaultAgentId: "a", vozozorRows: rows };

  it.each([
    ["an explicit choice wins", { explicit: "a", remembered: "b" }, "a"],
    ["a remembered agent that needs sign-in falls through to the latest chat's", { remembered: "a", rows: [chat("c", 5), chat("b", 9, 0, "p2p:x")] }, "c"],
    ["the latest chat whose agent can run, ties by creation", { rows: [chat("a", 9), chat("c", 5, 1), chat("b", 5, 2)] }, "b"],
    ["else the default, unless it is blocked", {}, "b"],
  ])("%s", (_, input, id) => {
    expect(chooseAgent({ ...base, ...input })).toBe(id);
  });

  it("usableAgent keeps the id when every agent is blocked", () => {
    expect(usableAgent(agents, "a", [vrow("a", { auth: "no" }), vrow("b", { installed: false }), vrow("c", { auth: "no" })])).toBe("a");
    expect(usableAgent(agents, "", rows)).toBe("");
  });

  it("splits installed and available agents", () => {
    const split = splitAgents([vrow("a"), vrow("b", { installed: false }), vrow("c", { installed: false })], (kind, r) => kind === "install" && r.vozozor === "c");
    expect([split.installed.map((r) => r.vozozor), split.open, split.shown.map((r) => r.vozozor)]).toEqual([["a"], false, ["c"]]);
    expect(splitAgents([vrow("b", { installed: false })], () => false).open).toBe(true);
  });
});

describe("agent jobs", () => {
  let jobs: typeof import("./jobs");
  let status: Record<string, unknown[] | Error>;
  let starts: Record<string, unknown>;

  beforeEach(async () => {
    vi.useFakeTimers();
    vi.resetModules();
    jobs = await import("./jobs");
    status = {};
    starts = {};
    shell().handle("gw_request", (args) => {
      const method = args.method as string;
      if (method.endsWith("_status")) {
        const answer = status[method];
        if (answer instanceof Error) throw { type: "timeout", host_id: "local", ms: 8000 };
        return { jobs: answer ?? [] };
      }
      const answer = starts[method];
      if (answer instanceof Error) throw answer;
      return answer;
    });
  });
  afterEach(() => vi.useRealTimers());

  const job = (state: string, started_at_ms = 100) => ({ vozozor: "claude", state, started_at_ms });
  const entry = () => jobs.agentJobs("local")["install:claude"];

  it("follows an install to its end, clears it 6 s later and announces it once", async () => {
    const finished = vi.fn();
    jobs.onAgentJobsFinished(finished);
    starts["vozozor.install"] = { job: job("running") };
    status["vozozor.install_status"] = [job("running")];
    await jobs.startInstall("local", "claude");
    expect(entry()).toEqual({ phase: "running", job: job("running") });
    status["vozozor.install_status"] = [job("succeeded", 50), job("succeeded")];
    await vi.advanceTimersByTimeAsync(2000);
    expect(entry()?.phase).toBe("done");
    expect(finished).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(6000);
    expect(entry()).toBeUndefined();
    // No active entry: polling stopped.
    const calls = shell().calls.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(shell().calls.length).toBe(calls);
  });

  it("a job that disappears from the answer fails with its own sentence, and an older job is ignored", async () => {
    starts["vozozor.install"] = { job: job("running", 200) };
    status["vozozor.install_status"] = [job("failed", 100)];
    await jobs.startInstall("local", "claude");
    await vi.advanceTimersByTimeAsync(0);
    expect(entry()?.phase).toBe("running");
    status["vozozor.install_status"] = [];
    await vi.advanceTimersByTimeAsync(2000);
    expect(entry()).toEqual({ phase: "failed", job: job("running", 200), message: jobs.JOB_GONE_TEXT });
  });

  it("a failed status request skips the round", async () => {
    starts["vozozor.install"] = { job: job("running") };
    status["vozozor.install_status"] = new Error("down");
    await jobs.startInstall("local", "claude");
    await vi.advanceTimersByTimeAsync(4000);
    expect(entry()?.phase).toBe("running");
  });

  it("nothing to do leaves no entry and still announces; installing clears a failed uninstall", async () => {
    const finished = vi.fn();
    jobs.onAgentJobsFinished(finished);
    starts["vozozor.uninstall"] = new Error("x");
    await jobs.startUninstall("local", "claude");
    expect(jobs.agentJobs("local")["uninstall:claude"]?.phase).toBe("failed");
    starts["vozozor.install"] = { already_installed: true };
    await jobs.startInstall("local", "claude");
    expect(jobs.agentJobs("local")).toEqual({});
    expect(finished).toHaveBeenCalledWith("local");
  });

  it("words a gateway that cannot uninstall, and a job that failed at once", async () => {
    shell().handle("gw_request", (args) => {
      if (args.method === "vozozor.uninstall") throw { type: "rpc", code: -32601, message: "method not found" };
      return { job: job("failed") };
    });
    await jobs.startUninstall("local", "claude");
    expect(jobs.agentJobs("local")["uninstall:claude"]).toEqual({ phase: "failed", job: null, message: jobs.UNINSTALL_UNSUPPORTED_TEXT });
    await jobs.startSignIn("local", "claude");
    expect(jobs.agentJobs("local")["login:claude"]).toEqual({ phase: "failed", job: job("failed"), message: "sign-in failed" });
    jobs.dismissFailedJob("local", "login", "claude");
    expect(jobs.agentJobs("local")["login:claude"]).toBeUndefined();
  });
});
