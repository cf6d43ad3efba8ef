import { describe, expect, it } from "vitest";
import type { VozozorRow } from "../../model/agents/readiness";
import {
  agentBar,
  agentSummary,
  englishList,
  footerOf,
  initialWizardState,
  railCaption,
  railSteps,
  setupProgress,
  wizardReducer,
  wizardStep,
  type FinishedMachine,
  type WizardAction,
  type WizardState,
} from "./model";

const row = (vozozor: string, installed: boolean, auth: string, extra: Partial<VozozorRow> = {}): VozozorRow => ({
  vozozor,
  label: vozozor[0]?.toUpperCase() + vozozor.slice(1),
  installed,
  auth,
  ...extra,
});
const signedIn = row("alpha", true, "yes");
const needsSignIn = row("beta", true, "no");
const needsSignIn2 = row("gamma", true, "no");
const unknown = row("delta", true, "unknown");
const missing = row("omega", false, "no");
const undetermined = row("kappa", true, "yes", { undetermined: true });

const at = (hostId: string | null, extra: Partial<WizardState> = {}): WizardState => ({ ...initialWizardState(hostId), ...extra });
const ready = (hostId = "local", gwVersion: string | null = "0.9.1") => at(hostId, { conn: "ready", gwVersion });

describe("wizard reducer", () => {
  const failure = { message: "no gateway", needsInteractive: false };
  it.each<{ name: string; from: WizardState; action: WizardAction; to: WizardState }>([
    { name: "choose starts afresh", from: ready("a"), action: { type: "choose", hostId: "b" }, to: at("b") },
    { name: "choose none", from: ready("a"), action: { type: "choose", hostId: null }, to: at(null) },
    { name: "connecting clears an old error", from: at("a", { conn: "error", connError: failure }), action: { type: "connecting", hostId: "a" }, to: at("a", { conn: "connecting" }) },
    { name: "connected", from: at("a", { conn: "connecting" }), action: { type: "connected", hostId: "a", gwVersion: "1.2" }, to: ready("a", "1.2") },
    { name: "failed", from: at("a", { conn: "connecting" }), action: { type: "connectFailed", hostId: "a", error: failure }, to: at("a", { conn: "error", connError: failure }) },
    { name: "an answer about another machine is ignored", from: at("b", { conn: "connecting" }), action: { type: "connected", hostId: "a", gwVersion: "1" }, to: at("b", { conn: "connecting" }) },
    { name: "a failure about another machine is ignored", from: ready("b"), action: { type: "connectFailed", hostId: "a", error: failure }, to: ready("b") },
    { name: "focus", from: ready("a"), action: { type: "focus", focus: "credentials" }, to: { ...ready("a"), focus: "credentials" } },
  ])("$name", ({ from, action, to }) => {
    expect(wizardReducer(from, action)).toEqual(to);
  });

  it.each([
    { name: "no machine", state: at(null), rows: undefined, step: "choose" },
    { name: "not connected", state: at("a", { conn: "connecting" }), rows: [signedIn], step: "connect" },
    { name: "connected, list unknown", state: { ...ready(), focus: "credentials" as const }, rows: undefined, step: "vozozores" },
    { name: "connected, list known", state: { ...ready(), focus: "credentials" as const }, rows: [signedIn], step: "credentials" },
  ])("step: $name", ({ state, rows, step }) => {
    expect(wizardStep(state, rows)).toBe(step);
  });
});

describe("setup progress", () => {
  it.each([
    { name: "list unknown", conn: "ready", rows: undefined, blocking: [], allAuthed: false, canFinish: false },
    { name: "nothing installed", conn: "ready", rows: [missing], blocking: [], allAuthed: false, canFinish: true },
    { name: "one ready agent is enough", conn: "ready", rows: [signedIn, needsSignIn], blocking: [], allAuthed: true, canFinish: true },
    { name: "sign-in unknown counts as ready", conn: "ready", rows: [unknown, needsSignIn], blocking: [], allAuthed: true, canFinish: true },
    { name: "nothing ready: every installed agent blocks", conn: "ready", rows: [needsSignIn, needsSignIn2, missing], blocking: ["beta", "gamma"], allAuthed: false, canFinish: true },
    { name: "not connected", conn: "connecting", rows: [signedIn], blocking: [], allAuthed: true, canFinish: false },
  ] as const)("$name", ({ conn, rows, blocking, allAuthed, canFinish }) => {
    const progress = setupProgress({ conn }, rows);
    expect(progress.blocking.map((r) => r.vozozor)).toEqual(blocking);
    expect(progress.allAuthed).toBe(allAuthed);
    expect(progress.canFinish).toBe(canFinish);
    expect(progress.settled).toBe(canFinish && allAuthed);
  });
});

describe("agent words", () => {
  it.each([
    { name: "none", rows: [missing], summary: "No agents installed", bar: "" },
    { name: "one ready", rows: [signedIn, missing], summary: "1 agent ready", bar: "Alpha has credentials" },
    {
      name: "mixed",
      rows: [signedIn, unknown, needsSignIn, undetermined],
      summary: "3 agents ready, 1 needs sign-in",
      bar: "Alpha has credentials, Delta sign-in unknown, Beta needs sign-in, Kappa couldn't be checked",
    },
    { name: "only sign-ins", rows: [needsSignIn, needsSignIn2], summary: "2 need sign-in", bar: "Beta needs sign-in, Gamma needs sign-in" },
  ])("$name", ({ rows, summary, bar }) => {
    expect(agentSummary(rows)).toBe(summary);
    expect(agentBar(rows).label).toBe(bar);
  });

  it("colours the bar by readiness and leaves out what is not installed", () => {
    expect(agentBar([signedIn, needsSignIn, unknown, missing]).items.map((i) => i.colour)).toEqual(["green", "orange", "grey"]);
  });

  it.each([
    [[], ""],
    [["A"], "A"],
    [["A", "B"], "A and B"],
    [["A", "B", "C"], "A, B, and C"],
  ])("english list of %j", (names, text) => {
    expect(englishList(names)).toBe(text);
  });

  it.each([
    { finished: 1, later: false, exists: false, caption: "Next machine" },
    { finished: 0, later: true, exists: true, caption: "Another machine" },
    { finished: 0, later: true, exists: false, caption: "Your first machine" },
    { finished: 0, later: false, exists: true, caption: "Your first machine" },
  ])("rail caption $caption", ({ finished, later, exists, caption }) => {
    expect(railCaption(finished, later, exists)).toBe(caption);
  });
});

describe("progress rail", () => {
  const base = { label: "Box", locked: false, checking: false, checkFailed: false };
  const view = (steps: ReturnType<typeof railSteps>) => steps.map((s) => [s.icon, s.sub, s.clickable]);
  it.each([
    {
      name: "nothing chosen",
      input: { state: at(null), step: "choose" as const, rows: undefined },
      steps: [["current", null, false], ["todo", null, false], ["todo", null, false], ["todo", null, false]],
    },
    {
      name: "connecting a locked machine",
      input: { state: at("a", { conn: "connecting" }), step: "connect" as const, rows: undefined, locked: true },
      steps: [["done", "Box", false], ["working", "Connecting…", false], ["todo", null, false], ["todo", null, false]],
    },
    {
      name: "connection failed",
      input: { state: at("a", { conn: "error" }), step: "connect" as const, rows: undefined },
      steps: [["done", "Box", true], ["error", "Couldn't connect", false], ["todo", null, false], ["todo", null, false]],
    },
    {
      name: "connected, checking the agents",
      input: { state: ready("a", null), step: "vozozores" as const, rows: undefined, checking: true },
      steps: [["done", "Box", true], ["done", "Agent responding", false], ["working", "Checking…", false], ["todo", null, false]],
    },
    {
      name: "the check failed",
      input: { state: ready("a"), step: "vozozores" as const, rows: undefined, checkFailed: true },
      steps: [["done", "Box", true], ["done", "gateway 0.9.1", false], ["error", "Couldn't check", false], ["todo", null, false]],
    },
    {
      name: "on agents, one needs sign-in",
      input: { state: ready("a"), step: "vozozores" as const, rows: [needsSignIn, missing] },
      steps: [["done", "Box", true], ["done", "gateway 0.9.1", false], ["current", "1 of 2 installed", true], ["attention", "1 needs sign-in", true]],
    },
    {
      name: "on credentials, all signed in",
      input: { state: { ...ready("a"), focus: "credentials" as const }, step: "credentials" as const, rows: [signedIn, missing] },
      steps: [["done", "Box", true], ["done", "gateway 0.9.1", false], ["done", "1 of 2 installed", true], ["done", "All signed in", true]],
    },
    {
      name: "on credentials, nothing installed",
      input: { state: { ...ready("a"), focus: "credentials" as const }, step: "credentials" as const, rows: [missing] },
      steps: [["done", "Box", true], ["done", "gateway 0.9.1", false], ["attention", "0 of 1 installed", true], ["current", null, true]],
    },
  ])("$name", ({ input, steps }) => {
    expect(view(railSteps({ ...base, ...input }))).toEqual(steps);
  });
});

describe("footer", () => {
  const done = (id: string): FinishedMachine => ({ id, label: id, vozozores: [signedIn] });
  it.each([
    {
      name: "nothing chosen",
      input: { state: at(null), step: "choose" as const, rows: undefined, finished: [] },
      status: "Choose a machine to begin",
      anyway: null,
      primary: { kind: "finish", label: "Finish setup", enabled: false, hostId: null },
    },
    {
      name: "waiting for the machine",
      input: { state: at("a", { conn: "connecting" }), step: "connect" as const, rows: undefined, finished: [] },
      status: "Waiting for Box to connect",
      anyway: null,
      primary: { kind: "finish", label: "Finish setup", enabled: false, hostId: null },
    },
    {
      name: "checking",
      input: { state: ready("a"), step: "vozozores" as const, rows: undefined, finished: [] },
      status: "Checking agents on Box",
      anyway: null,
      primary: { kind: "finish", label: "Finish setup", enabled: false, hostId: null },
    },
    {
      name: "two installed, one signed in: settled",
      input: { state: ready("a"), step: "vozozores" as const, rows: [signedIn, needsSignIn], finished: [] },
      status: "1 agent ready, 1 needs sign-in",
      anyway: null,
      primary: { kind: "credentials", label: "Continue to credentials" },
    },
    {
      name: "settled on credentials",
      input: { state: ready("a"), step: "credentials" as const, rows: [signedIn, needsSignIn], finished: [] },
      status: "1 agent ready, 1 needs sign-in",
      anyway: null,
      primary: { kind: "finish", label: "Finish setup", enabled: true, hostId: "a" },
    },
    {
      name: "nothing installed",
      input: { state: ready("a"), step: "vozozores" as const, rows: [missing], finished: [] },
      status: "No agents installed",
      anyway: "Finish without an agent?",
      primary: { kind: "finish", label: "Finish setup", enabled: false, hostId: null },
    },
    {
      name: "only sign-ins, with a finished machine",
      input: { state: ready("b"), step: "credentials" as const, rows: [needsSignIn, needsSignIn2], finished: [done("a")] },
      status: "2 need sign-in",
      anyway: "Finish without signing in?",
      primary: { kind: "finish", label: "Finish setup", enabled: false, hostId: "a" },
    },
    {
      name: "second machine not connected yet: finishes with the first",
      input: { state: at("b", { conn: "connecting" }), step: "connect" as const, rows: undefined, finished: [done("a")] },
      status: "1 machine set up",
      anyway: null,
      primary: { kind: "finish", label: "Finish setup", enabled: true, hostId: "a" },
    },
    {
      name: "back on choose after two",
      input: { state: at(null), step: "choose" as const, rows: undefined, finished: [done("a"), done("b")] },
      status: "2 machines set up",
      anyway: null,
      primary: { kind: "finish", label: "Finish with 2 machines", enabled: true, hostId: "b" },
    },
    {
      name: "a settled third machine counts",
      input: { state: ready("c"), step: "credentials" as const, rows: [signedIn], finished: [done("a"), done("b")] },
      status: "1 agent ready",
      anyway: null,
      primary: { kind: "finish", label: "Finish with 3 machines", enabled: true, hostId: "c" },
    },
  ])("$name", ({ input, status, anyway, primary }) => {
    const footer = footerOf({ ...input, label: "Box" });
    expect(footer.status).toBe(status);
    expect(footer.finishAnyway?.title ?? null).toBe(anyway);
    expect(footer.primary).toEqual(primary);
  });

  it("names every agent that needs sign-in in the confirmation", () => {
    const footer = footerOf({ state: ready("a"), step: "credentials", label: "Box", rows: [needsSignIn, needsSignIn2, row("zeta", true, "no")], finished: [] });
    expect(footer.finishAnyway?.body).toBe(
      "Chats using Beta, Gamma, and Zeta will fail to start until you sign in — you can re-run setup from Options any time.",
    );
    expect(footer.another).toEqual({ shown: true, enabled: true });
  });
});
