import { describe, expect, it } from "vitest";
import type { VozozorRow } from "../../model/agents/readiness";
import type { CompatRecord } from "../../platform/connection/compat";
import {
  agentLabel,
  attachedIssue,
  blockedAgentLine,
  canCycle,
  chooseModel,
  cycleAgent,
  cycleList,
  defaultWorkMode,
  dispatchWithoutInstruction,
  filledFolder,
  headingText,
  initialMachine,
  issueNote,
  knownFolders,
  shownAgent,
  startRefusal,
  usableMachines,
} from "./choices";
import type { Catalogue } from "../../model/newchat/decode";

const up = { connected: true, healthy: true };
const unhealthy = { connected: true, healthy: false };
const incompatible = { status: "incompatible" } as unknown as CompatRecord;

describe("the machine", () => {
  it.each([
    ["one usable machine is chosen", ["local", "p2p:b"], { local: up }, {}, null, "local"],
    ["two usable machines choose none", ["local", "p2p:b"], { local: up, "p2p:b": up }, {}, null, null],
    ["an unhealthy one is not usable", ["local", "p2p:b"], { local: up, "p2p:b": unhealthy }, {}, null, "local"],
    ["an incompatible one is not usable", ["local", "p2p:b"], { local: up, "p2p:b": up }, { "p2p:b": incompatible }, null, "local"],
    ["the preset wins", ["local", "p2p:b"], { local: up }, {}, "p2p:b", "p2p:b"],
    ["nothing up chooses none", ["local"], {}, {}, null, null],
  ])("%s", (_name, hosts, conn, compat, preset, expected) => {
    expect(initialMachine(preset, usableMachines(hosts, conn, compat))).toBe(expected);
  });
});

describe("the folder", () => {
  const rows = [
    { hostId: "local", workspacePath: "/srv/a" },
    { hostId: "p2p:b", workspacePath: "/srv/x" },
    { hostId: "local", workspacePath: "/srv/b" },
    { hostId: "local", workspacePath: "/srv/a" },
    { hostId: "local", workspacePath: "/srv/pending", pending: true },
  ];
  it("knows the machine's folders once each, in row order", () => {
    expect(knownFolders(rows, "local")).toEqual(["/srv/a", "/srv/b"]);
    expect(knownFolders(rows, "p2p:b")).toEqual(["/srv/x"]);
    expect(knownFolders(rows, null)).toEqual([]);
  });
  it.each([
    ["an untouched empty folder fills with the first known one", "", false, ["/srv/a"], "/srv/a"],
    ["a touched empty folder stays empty", "", true, ["/srv/a"], ""],
    ["typed text stays", "/x", false, ["/srv/a"], "/x"],
    ["nothing known leaves it empty", "", false, [], ""],
  ])("%s", (_name, text, touched, known, expected) => {
    expect(filledFolder(text, touched, known)).toBe(expected);
  });
});

describe("the heading", () => {
  const labels = new Map([["local\u0000/srv/app", "The App"]]);
  it.each([
    ["a known folder with a label", "local", "/srv/app", ["/srv/app"], null, "What’s next in The App?"],
    ["a known folder without one", "local", "/srv/tool/", ["/srv/tool/"], null, "What’s next in tool?"],
    ["the preset's folder", "local", "/srv/other", [], "/srv/other", "What’s next in other?"],
    ["an unknown folder", "local", "/srv/new", ["/srv/app"], null, "What should we work on?"],
    ["no machine", null, "/srv/app", ["/srv/app"], null, "What should we work on?"],
    ["no folder", "local", "  ", ["/srv/app"], null, "What should we work on?"],
  ])("%s", (_name, hostId, folder, known, presetPath, expected) => {
    expect(headingText({ hostId, folder, known, presetPath, labels })).toBe(expected);
  });
});

const agents = [{ id: "alpha", display_name: "Alpha" }, { id: "beta", display_name: "Beta" }, { id: "gamma", display_name: "Gamma" }];
const status = (auth: Record<string, "yes" | "no" | "missing" | "unknown">): VozozorRow[] =>
  Object.entries(auth).map(([vozozor, a]) => ({ vozozor, label: vozozor, installed: a !== "missing", auth: a === "missing" ? "no" : a }));
const chat = (hostId: string, id: string, lastPromptMs: number, createdAtMs = 0) => ({ hostId, agent_info: { id }, lastPromptMs, createdAtMs });

describe("the agent", () => {
  it.each([
    ["picked here wins, even when blocked", { picked: "gamma", remembered: "beta", vozozorRows: status({ gamma: "no" }) }, "gamma"],
    ["the remembered one when offered and ready", { remembered: "beta" }, "beta"],
    ["a remembered one that needs sign-in gives way to the latest chat's", { remembered: "beta", vozozorRows: status({ beta: "no" }), rows: [chat("local", "gamma", 5)] }, "gamma"],
    ["a remembered one the machine does not offer gives way", { remembered: "zeta", rows: [chat("local", "gamma", 5)] }, "gamma"],
    ["the newest prompt on this machine, any folder", { rows: [chat("local", "beta", 5), chat("local", "gamma", 9), chat("p2p:x", "alpha", 99)] }, "gamma"],
    ["a tie goes to the newer chat", { rows: [chat("local", "beta", 5, 1), chat("local", "gamma", 5, 2)] }, "gamma"],
    ["a latest chat with a blocked agent is passed over", { rows: [chat("local", "gamma", 9), chat("local", "beta", 5)], vozozorRows: status({ gamma: "missing" }) }, "beta"],
    ["the machine's default", { defaultAgentId: "beta" }, "beta"],
    ["a blocked default gives the best ready one", { defaultAgentId: "alpha", vozozorRows: status({ alpha: "no", beta: "unknown", gamma: "yes" }) }, "gamma"],
    ["everything blocked keeps the default", { defaultAgentId: "alpha", vozozorRows: status({ alpha: "no", beta: "missing", gamma: "no" }) }, "alpha"],
  ])("%s", (_name, given, expected) => {
    expect(
      shownAgent({ picked: null, remembered: null, rows: [], hostId: "local", agents, defaultAgentId: "alpha", vozozorRows: [], ...given }),
    ).toBe(expected);
  });

  it.each([
    ["an agent", agents[1], false, true, "Beta"],
    ["a picked agent the list lacks", undefined, true, true, "Agent unavailable"],
    ["a picked agent before the list", undefined, true, false, "Choose an agent"],
    ["nothing", undefined, false, true, "Choose an agent"],
  ])("label: %s", (_name, agent, picked, arrived, expected) => {
    expect(agentLabel(agent, picked, arrived)).toBe(expected);
  });

  it.each([
    ["ready", "Alpha", "Box", { blocks: false, word: "Connected", detail: "" }, null],
    ["with a detail", "Alpha", "Box", { blocks: true, word: "Needs sign-in", detail: "run alpha login" }, "Alpha isn't connected on Box: needs sign-in — run alpha login"],
    ["without one", "Alpha", "", { blocks: true, word: "Not installed", detail: "" }, "Alpha isn't connected on this machine: not installed."],
  ])("blocked line: %s", (_name, name, machine, readiness, expected) => {
    expect(blockedAgentLine(name, machine, readiness)).toBe(expected);
  });
});

const catalogue: Catalogue = {
  models: [
    { value: "quick", label: "Quick", efforts: ["low", "medium", "high"], default_effort: "medium" },
    { value: "deep", label: "Deep", efforts: ["medium", "high"], default_effort: "high" },
    { value: "plain", label: "Plain", efforts: [], default_effort: null },
    { value: "bare", label: "Bare", efforts: ["low", "max"], default_effort: null },
  ],
  default_model: "quick",
  default_effort: "medium",
};

describe("the model and effort", () => {
  it.each([
    ["the defaults, nothing sent", {}, { model: "quick", effort: "medium", sentModel: null, sentEffort: null }],
    ["a picked model with its own default effort", { pickedModel: "deep" }, { model: "deep", effort: "high", sentModel: "deep", sentEffort: null }],
    ["a picked model not in the catalogue", { pickedModel: "gone" }, { model: "quick", effort: "medium", sentModel: null, sentEffort: null }],
    ["a picked effort", { pickedEffort: "high" }, { model: "quick", effort: "high", sentModel: null, sentEffort: "high" }],
    ["a picked effort the model lacks", { pickedModel: "deep", pickedEffort: "low" }, { model: "deep", effort: "high", sentModel: "deep", sentEffort: null }],
    [
      "the remembered model and effort",
      { remembered: { model: "deep", effort: "medium", effortModel: "deep" } },
      { model: "deep", effort: "medium", sentModel: "deep", sentEffort: "medium" },
    ],
    [
      "a remembered effort is not applied after picking another model",
      { pickedModel: "quick", remembered: { model: "deep", effort: "high", effortModel: "quick" } },
      { model: "quick", effort: "medium", sentModel: null, sentEffort: null },
    ],
    [
      "a remembered effort of another model is not applied",
      { remembered: { model: null, effort: "high", effortModel: "deep" } },
      { model: "quick", effort: "medium", sentModel: null, sentEffort: null },
    ],
    ["a model without efforts", { pickedModel: "plain" }, { model: "plain", effort: null, sentModel: "plain", sentEffort: null }],
    ["a model without a default effort: none unless picked", { pickedModel: "bare", pickedEffort: "max" }, { model: "bare", effort: "max", sentModel: "bare", sentEffort: "max" }],
  ])("%s", (_name, given, expected) => {
    const choice = chooseModel({ catalogue, pickedModel: null, pickedEffort: null, remembered: null, ...given });
    expect({ model: choice.model, effort: choice.effort, sentModel: choice.sentModel, sentEffort: choice.sentEffort }).toEqual(expected);
  });

  it("an empty catalogue chooses and sends nothing", () => {
    expect(chooseModel({ catalogue: { models: [], default_model: null, default_effort: null }, pickedModel: "x", pickedEffort: "y", remembered: null })).toEqual({
      model: null,
      efforts: [],
      effort: null,
      sentModel: null,
      sentEffort: null,
    });
  });
});

describe("the work mode", () => {
  it.each([
    ["a git folder: the machine's mode, no branch", null, { git: true, mode: "worktree" as const }, { mode: "worktree", branch: "", fromIssue: false }],
    ["a git folder working in place", null, { git: true, mode: "folder" as const }, { mode: "folder", branch: "", fromIssue: false }],
    ["not a git folder: no row", null, { git: false, mode: "worktree" as const }, null],
    ["no answer yet: no row", null, undefined, null],
    ["an issue: a worktree on its branch, git or not", "kest/4-x", { git: false, mode: "folder" as const }, { mode: "worktree", branch: "kest/4-x", fromIssue: true }],
  ])("%s", (_name, issueBranch, choice, expected) => {
    expect(defaultWorkMode(issueBranch, choice)).toEqual(expected);
  });
});

describe("cycling agents", () => {
  it.each([
    ["one ready agent already chosen: nothing", status({ alpha: "yes", beta: "no", gamma: "missing" }), "alpha", 1, false, null],
    ["the chosen one blocked, two ready: next is the first ready", status({ alpha: "no", beta: "yes", gamma: "yes" }), "alpha", 1, true, "beta"],
    ["back from a blocked one goes to the last", status({ alpha: "no", beta: "yes", gamma: "yes" }), "alpha", -1, true, "gamma"],
    ["forward wraps", status({ alpha: "yes", beta: "yes", gamma: "yes" }), "gamma", 1, true, "alpha"],
    ["back wraps", status({ alpha: "yes", beta: "yes", gamma: "yes" }), "alpha", -1, true, "gamma"],
    ["readiness order, not list order", status({ alpha: "unknown", beta: "yes", gamma: "yes" }), "beta", 1, true, "gamma"],
    ["one ready agent that is not the current one", status({ alpha: "no", beta: "missing", gamma: "yes" }), "alpha", 1, true, "gamma"],
  ])("%s", (_name, rows, current, step, possible, expected) => {
    const list = cycleList(agents, rows);
    expect(canCycle(list, current)).toBe(possible);
    expect(cycleAgent(list, current, step as 1 | -1)).toBe(expected);
  });
});

describe("starting", () => {
  const agent = agents[0];
  it.each([
    ["everything there", {}, null],
    ["no machine", { hostId: null }, "machine"],
    ["a blank folder", { folder: "  " }, "folder"],
    ["no agent", { agent: undefined }, "agent"],
    ["a blocked agent", { agentBlocked: true }, "blocked"],
    ["a start already running", { starting: true }, "starting"],
    ["an incompatible machine", { incompatible: true }, "incompatible"],
  ])("%s", (_name, given, expected) => {
    expect(startRefusal({ hostId: "local", folder: "/srv/a", agent, agentBlocked: false, starting: false, incompatible: false, ...given })).toBe(expected);
  });

  it.each([
    ["an agent named and nothing after", [{ start: 0, end: 6, reference: { type: "agent_target" } }], "@alpha  ", true],
    ["an agent named with an instruction", [{ start: 0, end: 6, reference: { type: "agent_target" } }], "@alpha fix it", false],
    ["a file mention first", [{ start: 0, end: 5, reference: { type: "file" } }], "@a.ts", false],
    ["no mentions", [], "hello", false],
  ])("dispatch: %s", (_name, mentions, text, expected) => {
    expect(dispatchWithoutInstruction(mentions, text)).toBe(expected);
  });
});

describe("an attached issue", () => {
  const issueRef = (over: Record<string, unknown> = {}) => ({
    reference: { type: "issue_reference", provider: "github", key: "#42", url: "https://example.test/42", title: "Crash when saving files", text: "x".repeat(2048), ...over },
  });
  const file = { reference: { type: "file_reference", workspace_path: "/srv/app", path: "a.ts" } };

  it("is the first issue among the mentions", () => {
    expect(attachedIssue([file, issueRef(), issueRef({ key: "#7" })])).toMatchObject({ provider: "github", key: "#42" });
    expect(attachedIssue([file])).toBeNull();
    expect(attachedIssue([issueRef({ provider: "jira" })])).toBeNull();
  });

  it.each([
    ["the title alone", {}, "title"],
    ["a blank body counts for nothing", { body: "  \n" }, "title"],
    ["title and body", { body: "Steps" }, "title and body"],
    ["one comment", { comments: 1 }, "title and 1 comment"],
    ["all three", { body: "Steps", comments: 3 }, "title, body and 3 comments"],
  ])("names %s", (_name, details, parts) => {
    const issue = attachedIssue([issueRef()]);
    expect(issue).not.toBeNull();
    expect(issueNote(issue!, details)).toBe(`The chat will be titled Crash when saving files and linked to #42. The agent gets the issue’s ${parts} (2.0 KB).`);
  });

  it("measures the text in UTF-8 bytes", () => {
    const issue = attachedIssue([issueRef({ text: "é".repeat(512) })]);
    expect(issueNote(issue!)).toMatch(/\(1\.0 KB\)\.$/);
  });
});
