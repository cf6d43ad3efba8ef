// Whether an agent program can run chats on a machine, from the machine's `vozozor.status` row:
// its word, its colours, its order, and the choice of the agent a new chat starts with.

export type VozozorRow = {
  vozozor: string;
  label: string;
  installed: boolean;
  auth: string;
  undetermined?: boolean;
  detail?: string | null;
  [field: string]: unknown;
};

export type Agent = { id: string; display_name?: string; [field: string]: unknown };

export type ReadinessKind = "unchecked" | "connected" | "signin" | "unverified" | "missing";

export type Readiness = {
  kind: ReadinessKind;
  word: string;
  blocks: boolean;
  detail: string;
  dot: "green" | "orange" | "grey";
  text: "text-2" | "orange" | "text-3";
};

const ORDER: Record<ReadinessKind, number> = { connected: 0, unverified: 1, unchecked: 1, signin: 2, missing: 3 };

export function readinessOf(vozozor: string, rows: readonly VozozorRow[] | undefined): Readiness {
  const row = rows?.find((r) => r.vozozor === vozozor);
  const detail = typeof row?.detail === "string" ? row.detail : "";
  const make = (kind: ReadinessKind, word: string, blocks: boolean): Readiness => ({
    kind,
    word,
    blocks,
    detail,
    dot: kind === "connected" ? "green" : kind === "signin" ? "orange" : "grey",
    text: kind === "connected" ? "text-2" : kind === "signin" ? "orange" : "text-3",
  });
  if (row === undefined || row.undetermined === true) return make("unchecked", row === undefined ? "" : "Couldn't check", false);
  if (!row.installed) return make("missing", "Not installed", true);
  if (row.auth === "yes") return make("connected", "Connected", false);
  if (row.auth === "no") return make("signin", "Needs sign-in", true);
  return make("unverified", "Sign-in unknown", false);
}

export const readinessRank = (readiness: Readiness): number => ORDER[readiness.kind];

export function readinessSummary(rows: readonly VozozorRow[]) {
  const installed = rows.filter((r) => r.installed);
  const signIn = installed.filter((r) => readinessOf(r.vozozor, rows).kind === "signin");
  const unverified = installed.filter((r) => readinessOf(r.vozozor, rows).kind === "unverified");
  return {
    total: rows.length,
    installed: installed.length,
    ready: installed.length - signIn.length,
    needSignIn: signIn.length,
    unverified: unverified.length,
    signInNames: signIn.map((r) => r.label),
  };
}

export function needSignInText(n: number): string {
  return n === 1 ? "1 needs sign-in" : `${n} need sign-in`;
}

export function agentIdOf(session: { agent_info?: { id?: unknown } | null }): string {
  const id = session.agent_info?.id;
  return typeof id === "string" ? id : "";
}

export function agentDisplayName(id: string, agents: readonly Agent[]): string {
  return agents.find((a) => a.id === id)?.display_name ?? id;
}

/** The agents with their readiness, best first; one readiness keeps the given order. */
export function sortByReadiness<A extends Agent>(agents: readonly A[], rows: readonly VozozorRow[] | undefined) {
  return agents
    .map((agent, index) => ({ agent, readiness: readinessOf(agent.id, rows), index }))
    .sort((a, b) => readinessRank(a.readiness) - readinessRank(b.readiness) || a.index - b.index)
    .map(({ agent, readiness }) => ({ agent, readiness }));
}

/** The id when nothing blocks it (or it is empty); else the best agent that is not blocked; else the id. */
export function usableAgent(agents: readonly Agent[], id: string, rows: readonly VozozorRow[] | undefined): string {
  if (id === "") return id;
  const own = agents.find((a) => a.id === id);
  if (own === undefined || !readinessOf(id, rows).blocks) return id;
  return sortByReadiness(agents, rows).find((x) => !x.readiness.blocks)?.agent.id ?? id;
}

type ChatForAgent = { hostId: string; agent_info?: { id?: unknown } | null; lastPromptMs: number; createdAtMs: number };

/** The agent a new chat starts with. */
export function chooseAgent(input: {
  explicit?: string | null;
  remembered?: string | null;
  rows: readonly ChatForAgent[];
  hostId: string;
  agents: readonly Agent[];
  defaultAgentId: string;
  vozozorRows: readonly VozozorRow[] | undefined;
}): string {
  const { explicit, remembered, rows, hostId, agents, defaultAgentId, vozozorRows } = input;
  if (explicit) return explicit;
  const offered = (id: string) => agents.some((a) => a.id === id) && !readinessOf(id, vozozorRows).blocks;
  if (remembered && offered(remembered)) return remembered;
  let latest: ChatForAgent | undefined;
  for (const row of rows) {
    if (row.hostId !== hostId || !offered(agentIdOf(row))) continue;
    if (
      latest === undefined ||
      row.lastPromptMs > latest.lastPromptMs ||
      (row.lastPromptMs === latest.lastPromptMs && row.createdAtMs > latest.createdAtMs)
    ) {
      latest = row;
    }
  }
  if (latest !== undefined) return agentIdOf(latest);
  return usableAgent(agents, defaultAgentId, vozozorRows);
}

export type JobKind = "install" | "uninstall" | "login";

/** Installed (or being uninstalled) and available agents; the available list opens when nothing is installed. */
export function splitAgents<R extends VozozorRow>(rows: readonly R[], isBusy: (kind: JobKind, row: R) => boolean, open?: boolean) {
  const installed = rows.filter((r) => r.installed || isBusy("uninstall", r));
  const available = rows.filter((r) => !installed.includes(r));
  const isOpen = open === true || installed.length === 0;
  return { installed, available, open: isOpen, shown: isOpen ? available : available.filter((r) => isBusy("install", r)) };
}
