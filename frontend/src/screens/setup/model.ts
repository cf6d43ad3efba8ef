// What the setup wizard knows and shows, without React: its state and actions, how far the machine
// being set up has come, and the words of its progress rail and footer.
//
//   const [state, dispatch] = useReducer(wizardReducer, initialHostId, initialWizardState);
//   const progress = setupProgress(state, rows);

import { readinessOf, readinessSummary, type ReadinessKind, type VozozorRow } from "../../model/agents/readiness";

export type Conn = "idle" | "connecting" | "ready" | "error";
export type ConnError = { message: string; needsInteractive: boolean };
export type Focus = "vozozores" | "credentials";

export type WizardState = {
  hostId: string | null;
  conn: Conn;
  gwVersion: string | null;
  connError: ConnError | null;
  focus: Focus;
};

export type WizardAction =
  | { type: "choose"; hostId: string | null }
  | { type: "connecting"; hostId: string }
  | { type: "connected"; hostId: string; gwVersion: string | null }
  | { type: "connectFailed"; hostId: string; error: ConnError }
  | { type: "focus"; focus: Focus };

export type Step = "choose" | "connect" | Focus;

export function initialWizardState(hostId: string | null = null): WizardState {
  return { hostId, conn: "idle", gwVersion: null, connError: null, focus: "vozozores" };
}

export function wizardReducer(state: WizardState, action: WizardAction): WizardState {
  switch (action.type) {
    case "choose":
      return initialWizardState(action.hostId);
    case "focus":
      return state.focus === action.focus ? state : { ...state, focus: action.focus };
    default:
      break;
  }
  // An answer about a machine the user has since left behind changes nothing.
  if (action.hostId !== state.hostId) return state;
  switch (action.type) {
    case "connecting":
      return { ...state, conn: "connecting", connError: null };
    case "connected":
      return { ...state, conn: "ready", gwVersion: action.gwVersion, connError: null };
    case "connectFailed":
      return { ...state, conn: "error", connError: action.error };
  }
}

/** `rows` is the machine's agent list, undefined while it is not known. */
export function wizardStep(state: WizardState, rows: readonly VozozorRow[] | undefined): Step {
  if (state.hostId === null) return "choose";
  if (state.conn !== "ready") return "connect";
  if (rows === undefined) return "vozozores";
  return state.focus;
}

export type SetupProgress = {
  blocking: VozozorRow[];
  allAuthed: boolean;
  canFinish: boolean;
  settled: boolean;
};

/** One ready agent is enough to start chats; only a machine with none is held back by the rest. */
export function setupProgress(state: Pick<WizardState, "conn">, rows: readonly VozozorRow[] | undefined): SetupProgress {
  const installed = (rows ?? []).filter((r) => r.installed);
  const ready = installed.filter((r) => readinessOf(r.vozozor, rows).kind !== "signin");
  const blocking = ready.length > 0 ? [] : installed;
  const allAuthed = rows !== undefined && installed.length > 0 && blocking.length === 0;
  const canFinish = state.conn === "ready" && rows !== undefined;
  return { blocking, allAuthed, canFinish, settled: canFinish && allAuthed };
}

export const READINESS_LABELS: Record<ReadinessKind, string> = {
  connected: "has credentials",
  unverified: "sign-in unknown",
  unchecked: "couldn't be checked",
  signin: "needs sign-in",
  missing: "not installed",
};

export type AgentCounts = { total: number; installed: number; ready: number; needSignIn: number; signInNames: string[] };

export function agentCounts(rows: readonly VozozorRow[]): AgentCounts {
  const { total, installed, ready, needSignIn, signInNames } = readinessSummary(rows);
  return { total, installed, ready, needSignIn, signInNames };
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function needSignInWords(n: number): string {
  return plural(n, "needs sign-in", "need sign-in");
}

export function agentSummary(rows: readonly VozozorRow[]): string {
  const { ready, needSignIn } = agentCounts(rows);
  if (ready === 0 && needSignIn === 0) return "No agents installed";
  const parts: string[] = [];
  if (ready > 0) parts.push(plural(ready, "agent ready", "agents ready"));
  if (needSignIn > 0) parts.push(needSignInWords(needSignIn));
  return parts.join(", ");
}

export type AgentBarItem = { vozozor: string; colour: "green" | "orange" | "grey"; label: string };

/** One short bar per installed agent, coloured by whether it can start chats. */
export function agentBar(rows: readonly VozozorRow[]): { items: AgentBarItem[]; label: string } {
  const items = rows
    .filter((r) => r.installed)
    .map((r): AgentBarItem => {
      const kind = readinessOf(r.vozozor, rows).kind;
      const colour = kind === "connected" ? "green" : kind === "signin" ? "orange" : "grey";
      return { vozozor: r.vozozor, colour, label: `${r.label} ${READINESS_LABELS[kind]}` };
    });
  return { items, label: items.map((i) => i.label).join(", ") };
}

/** "A", "A and B", "A, B, and C". */
export function englishList(names: readonly string[]): string {
  if (names.length <= 1) return names[0] ?? "";
  if (names.length === 2) return `${names[0]} and ${names[1]}`;
  return `${names.slice(0, -1).join(", ")}, and ${names[names.length - 1]}`;
}

export type FinishedMachine = { id: string; label: string; vozozores: VozozorRow[] };

export type StepIcon = "done" | "current" | "working" | "error" | "attention" | "todo";
export type RailStep = { title: string; icon: StepIcon; sub: string | null; mono?: boolean; clickable: boolean; tooltip?: string };

export type RailInput = {
  state: WizardState;
  step: Step;
  label: string;
  locked: boolean;
  rows: readonly VozozorRow[] | undefined;
  checking: boolean;
  checkFailed: boolean;
};

export function railSteps({ state, step, label, locked, rows, checking, checkFailed }: RailInput): RailStep[] {
  const chosen = state.hostId !== null;
  const connected = chosen && state.conn === "ready";
  const known = connected && rows !== undefined;
  const counts = rows === undefined ? null : agentCounts(rows);
  const progress = setupProgress(state, rows);

  const choose: RailStep = chosen
    ? { title: "Choose a machine", icon: "done", sub: label, clickable: !locked, ...(locked ? {} : { tooltip: "Choose another machine" }) }
    : { title: "Choose a machine", icon: "current", sub: null, clickable: false };

  let connect: RailStep;
  if (!chosen) connect = { title: "Connect", icon: "todo", sub: null, clickable: false };
  else if (connected)
    connect =
      state.gwVersion !== null
        ? { title: "Connect", icon: "done", sub: `gateway ${state.gwVersion}`, mono: true, clickable: false }
        : { title: "Connect", icon: "done", sub: "Agent responding", clickable: false };
  else if (state.conn === "error") connect = { title: "Connect", icon: "error", sub: "Couldn't connect", clickable: false };
  else connect = { title: "Connect", icon: "working", sub: state.conn === "connecting" ? "Connecting…" : null, clickable: false };

  let agents: RailStep;
  if (!connected) agents = { title: "Agents", icon: "todo", sub: null, clickable: false };
  else if (checkFailed && rows === undefined) agents = { title: "Agents", icon: "error", sub: "Couldn't check", clickable: false };
  else if (counts === null) agents = { title: "Agents", icon: "working", sub: "Checking…", clickable: false };
  else
    agents = {
      title: "Agents",
      icon: step === "vozozores" ? "current" : counts.installed > 0 ? "done" : "attention",
      sub: checking ? "Checking…" : `${counts.installed} of ${counts.total} installed`,
      clickable: true,
    };

  let credentials: RailStep;
  if (!known || counts === null) credentials = { title: "Credentials", icon: "todo", sub: null, clickable: false };
  else
    credentials = {
      title: "Credentials",
      icon: progress.allAuthed ? "done" : step === "credentials" ? "current" : "attention",
      sub: counts.installed === 0 ? null : counts.needSignIn === 0 ? "All signed in" : needSignInWords(counts.needSignIn),
      clickable: true,
    };
  return [choose, connect, agents, credentials];
}

export function railCaption(finished: number, openedLater: boolean, machineExists: boolean): string {
  if (finished > 0) return "Next machine";
  if (openedLater && machineExists) return "Another machine";
  return "Your first machine";
}

export type FooterInput = {
  state: WizardState;
  step: Step;
  label: string;
  rows: readonly VozozorRow[] | undefined;
  finished: readonly FinishedMachine[];
};

export type Footer = {
  status: string;
  showBar: boolean;
  /** The confirmation that finishes anyway, when one is offered. */
  finishAnyway: { button: string; title: string; body: string } | null;
  another: { shown: boolean; enabled: boolean };
  primary: { kind: "credentials"; label: string } | { kind: "finish"; label: string; enabled: boolean; hostId: string | null };
};

export function footerOf({ state, step, label, rows, finished }: FooterInput): Footer {
  const progress = setupProgress(state, rows);
  const counts = rows === undefined ? null : agentCounts(rows);
  let status: string;
  if (progress.canFinish && rows !== undefined) status = agentSummary(rows);
  else if (finished.length > 0) status = plural(finished.length, "machine set up", "machines set up");
  else if (state.hostId === null) status = "Choose a machine to begin";
  else if (state.conn === "error") status = "Couldn't connect";
  else if (state.conn !== "ready") status = `Waiting for ${label} to connect`;
  else status = `Checking agents on ${label}`;

  let finishAnyway: Footer["finishAnyway"] = null;
  if (progress.canFinish && !progress.settled && counts !== null) {
    finishAnyway =
      counts.installed === 0
        ? {
            button: "Finish without an agent",
            title: "Finish without an agent?",
            body: `Nothing is installed on ${label}, so chats can't start there until you install an agent. You can re-run setup from Options any time.`,
          }
        : {
            button: "Finish without signing in",
            title: "Finish without signing in?",
            body: `Chats using ${englishList(counts.signInNames)} will fail to start until you sign in — you can re-run setup from Options any time.`,
          };
  }

  let primary: Footer["primary"];
  if (step === "vozozores" && progress.canFinish && counts !== null && counts.needSignIn > 0) {
    primary = { kind: "credentials", label: "Continue to credentials" };
  } else {
    const n = finished.length + (progress.settled ? 1 : 0);
    const last = finished[finished.length - 1];
    const hostId = progress.settled ? state.hostId : (last?.id ?? null);
    primary = {
      kind: "finish",
      label: n > 1 ? `Finish with ${n} machines` : "Finish setup",
      enabled: progress.settled || (finished.length > 0 && !progress.canFinish),
      hostId,
    };
  }
  return {
    status,
    showBar: progress.canFinish,
    finishAnyway,
    another: { shown: state.hostId !== null, enabled: progress.canFinish },
    primary,
  };
}
