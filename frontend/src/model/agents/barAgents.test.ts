import { describe, expect, it } from "vitest";
import type { VozozorRow } from "./readiness";
import type { CompatRecord } from "../../platform/connection/compat";
import type { AgentInfo } from "../../platform/gateway/types";
import {
  chipState,
  mergeOrder,
  moveAgent,
  orderAgents,
  pickBarAgents,
  resetsIn,
  statusBarAgentChoices,
  statusRowsOf,
  visibleBarAgents,
  type BarAgent,
  type BarRow,
} from "./barAgents";

const entry = (vozozor: string, extra: Partial<VozozorRow> = {}): VozozorRow => ({ vozozor, label: vozozor.toUpperCase(), installed: true, auth: "yes", ...extra });
const up = { connected: true, healthy: true };
const down = { connected: false, healthy: false };
const row = (hostId: string, agent: string, lastPromptMs: number, pending = false): BarRow => ({ hostId, agent_info: { id: agent }, lastPromptMs, pending });
const blocked = { status: "incompatible" } as CompatRecord;

describe("pickBarAgents", () => {
  const status = new Map<string, VozozorRow[]>([
    ["a", [entry("claude"), entry("codex")]],
    ["b", [entry("claude"), entry("gemini", { undetermined: true }), entry("amp", { installed: false })]],
  ]);
  const agents = new Map<string, AgentInfo[]>([["b", [{ id: "claude", display_name: "Claude on B" }]]]);

  const cases = [
    {
      name: "an up machine beats the agent's last-used machine when that one is down",
      conn: { a: down, b: up },
      rows: [row("a", "claude", 500)],
      want: { claude: "b", codex: "a" },
    },
    {
      name: "between two up machines the last-used one wins",
      conn: { a: up, b: up },
      rows: [row("a", "claude", 100), row("b", "claude", 900)],
      want: { claude: "b", codex: "a" },
    },
    {
      name: "without any use the first machine is kept",
      conn: { a: up, b: up },
      rows: [],
      want: { claude: "a", codex: "a" },
    },
    {
      name: "a pending row says nothing about use",
      conn: { a: up, b: up },
      rows: [row("a", "claude", 100), row("b", "claude", 900, true)],
      want: { claude: "a", codex: "a" },
    },
  ];
  it.each(cases)("$name", ({ conn, rows, want }) => {
    const picked = pickBarAgents(rows, conn, {}, status, agents);
    expect(Object.fromEntries(picked.map((a) => [a.id, a.hostId]))).toEqual(want);
  });

  it("skips blocked gateways, fills info from the agent list or the status entry, and sorts by last use", () => {
    const picked = pickBarAgents([row("b", "claude", 50), row("a", "codex", 70)], { a: up, b: up }, { a: blocked }, status, agents);
    expect(picked.map((a) => [a.id, a.hostId, a.info.display_name, a.lastUsedMs, a.live])).toEqual([["claude", "b", "Claude on B", 50, true]]);
    const fallback = pickBarAgents([], { a: up }, {}, new Map([["a", [entry("codex", { subscription_url: "https://x.test" })]]]), new Map());
    expect(fallback[0]?.info).toEqual({ id: "codex", display_name: "CODEX", subscription_url: "https://x.test" });
  });
});

describe("ordering", () => {
  const items = [
    { id: "c", label: "beta" },
    { id: "b2", label: "alpha" },
    { id: "a", label: "alpha" },
    { id: "d", label: "delta" },
  ];
  it.each([
    { order: [], want: ["a", "b2", "c", "d"] },
    { order: ["d", "gone", "c", "d"], want: ["d", "c", "a", "b2"] },
  ])("orderAgents with $order", ({ order, want }) => {
    expect(orderAgents(items, order).map((i) => i.id)).toEqual(want);
  });

  const bar = (id: string, name?: string): BarAgent => ({ id, info: { id, display_name: name }, hostId: "h", lastUsedMs: 0, live: true });
  it("visibleBarAgents drops hidden agents and skips ordered ids that are gone", () => {
    const shown = visibleBarAgents([bar("x", "Zed"), bar("y"), bar("z", "Amp")], { order: ["old", "y"], hidden: ["x"] });
    expect(shown.map((a) => a.id)).toEqual(["y", "z"]);
  });

  it("statusBarAgentChoices lists each installed agent once, marks hidden ones and follows the order", () => {
    const status = new Map([
      ["a", [entry("codex"), entry("claude", { label: "" })]],
      ["b", [entry("codex", { label: "Other label" }), entry("gemini", { undetermined: true }), entry("amp", { installed: false })]],
    ]);
    expect(statusBarAgentChoices(status, { order: ["codex"], hidden: ["claude"] })).toEqual([
      { id: "codex", label: "CODEX", shown: true },
      { id: "claude", label: "claude", shown: false },
    ]);
  });

  it.each([
    { name: "before", args: ["d", "b", "before"] as const, want: ["a", "d", "b", "c"] },
    { name: "after", args: ["a", "c", "after"] as const, want: ["b", "c", "a", "d"] },
    { name: "onto itself", args: ["a", "a", "after"] as const, want: ["a", "b", "c", "d"] },
    { name: "an absent id", args: ["x", "a", "before"] as const, want: ["a", "b", "c", "d"] },
    { name: "an absent target", args: ["a", "x", "before"] as const, want: ["a", "b", "c", "d"] },
  ])("moveAgent $name", ({ args: [id, target, where], want }) => {
    expect(moveAgent(["a", "b", "c", "d"], id, target, where)).toEqual(want);
  });

  it.each([
    { full: ["a", "x", "b", "y"], subset: ["b", "a"], want: ["b", "x", "a", "y"] },
    { full: ["a", "a", "x"], subset: ["c", "a"], want: ["c", "x", "a"] },
    { full: [], subset: ["p", "q"], want: ["p", "q"] },
  ])("mergeOrder($full, $subset)", ({ full, subset, want }) => {
    expect(mergeOrder(full, subset)).toEqual(want);
  });
});

describe("resetsIn", () => {
  const now = 1_000_000_000;
  it.each([
    { away: -61_000, want: "now" },
    { away: 59_000, want: "<1m" },
    { away: 12 * 60_000, want: "12m" },
    { away: (3 * 60 + 5) * 60_000, want: "3h 5m" },
    { away: (27 * 60 + 5) * 60_000, want: "1d 3h" },
  ])("$away ms away: $want", ({ away, want }) => {
    expect(resetsIn(now + away, now)).toBe(want);
  });
});

describe("chipState", () => {
  const now = 10_000_000_000;
  const answer = (minutesAgo: number, usage: Record<string, unknown> | null = { session_used_pct: 40, weekly_used_pct: 90 }, detail?: string) => ({
    usage,
    detail,
    checked_at_ms: now - minutesAgo * 60_000,
  });
  const cases = [
    { name: "a fresh answer", input: { data: answer(5), error: null, live: true }, want: { windows: ["session", "weekly"], stale: false, staleReason: null, error: null } },
    {
      name: "an old answer whose refetch failed is stale with the error",
      input: { data: answer(31), error: { type: "rpc", code: -32000, message: "gateway busy" }, live: true },
      want: { windows: ["session", "weekly"], stale: true, staleReason: "gateway busy", error: null },
    },
    { name: "an old answer with nothing to explain it is not stale", input: { data: answer(31), error: null, live: true }, want: { windows: ["session", "weekly"], stale: false, staleReason: null, error: null } },
    {
      name: "an old answer with a detail explains itself",
      input: { data: answer(31, undefined, "The account didn't answer."), error: null, live: true },
      want: { windows: ["session", "weekly"], stale: true, staleReason: "The account didn't answer.", error: null },
    },
    { name: "an old answer of an offline machine", input: { data: answer(45), error: null, live: false }, want: { windows: ["session", "weekly"], stale: true, staleReason: "Box is offline", error: null } },
    { name: "an answer without windows is never stale", input: { data: answer(45, null), error: "boom", live: true }, want: { windows: [], stale: false, staleReason: null, error: null } },
    { name: "an error before any answer", input: { data: undefined, error: "no route", live: true }, want: { windows: [], stale: false, staleReason: null, error: "no route" } },
    { name: "a malformed answer is no answer", input: { data: "garbage", error: null, live: true }, want: { windows: [], stale: false, staleReason: null, error: null } },
  ];
  it.each(cases)("$name", ({ input, want }) => {
    const state = chipState({ ...input, hostLabel: "Box", now });
    expect({ windows: state.windows.map((w) => w.key), stale: state.stale, staleReason: state.staleReason, error: state.error }).toEqual(want);
  });
});

describe("statusRowsOf", () => {
  it("keeps entries that name an agent and reads flags strictly", () => {
    const rows = statusRowsOf([{ vozozor: "a", installed: "yes", label: 3 }, null, { vozozor: "" }, { vozozor: "b", installed: true, label: "B" }, 7]);
    expect(rows.map((r) => [r.vozozor, r.installed, r.label])).toEqual([
      ["a", false, ""],
      ["b", true, "B"],
    ]);
    expect(statusRowsOf({ not: "a list" })).toEqual([]);
  });
});
