import { describe, expect, it } from "vitest";
import type { AccountMachine, AccountMachines } from "../../platform/bridge/types";
import { decodeAccountMachines } from "../../model/machines/account";
import { machineDotColour, machineStatusText, machineTooltip, restoreMachine } from "./addMachine";

const NOW = Date.UTC(2026, 5, 10, 12, 0, 0);
const MIN = 60_000;

const machine = (id: string, extra: Partial<AccountMachine> = {}): AccountMachine => ({
  id,
  host_id: `p2p:${id}`,
  label: id,
  relays: [],
  online: false,
  last_seen_at_ms: null,
  ...extra,
});
const list = (...machines: AccountMachine[]): AccountMachines => ({
  machines,
  fetched_at_ms: 1,
  error: null,
  local_endpoint_id: null,
  link_error: null,
});

describe("machine line texts", () => {
  it.each([
    { name: "online says nothing", online: true, seen: NOW - 10 * MIN, text: null, colour: "var(--cx-green)" },
    { name: "never seen", online: false, seen: null, text: "Offline", colour: "var(--cx-muted)" },
    { name: "seen moments ago", online: false, seen: NOW - 20_000, text: "Offline · seen just now", colour: "var(--cx-muted)" },
    { name: "seen minutes ago", online: false, seen: NOW - 5 * MIN, text: "Offline · seen 5 min ago", colour: "var(--cx-muted)" },
    { name: "seen hours ago", online: false, seen: NOW - 90 * MIN, text: "Offline · seen 2 hours ago", colour: "var(--cx-muted)" },
    { name: "seen a day ago", online: false, seen: NOW - 30 * 60 * MIN, text: "Offline · seen yesterday", colour: "var(--cx-muted)" },
  ])("$name", ({ online, seen, text, colour }) => {
    const m = machine("a", { online, last_seen_at_ms: seen });
    expect(machineStatusText(m, NOW)).toBe(text);
    expect(machineDotColour(m)).toBe(colour);
  });

  it.each([
    { name: "no relays", id: "0123456789abcdef0123", relays: [], text: "Machine 0123456789abcdef…" },
    {
      name: "one relay per line",
      id: "f".repeat(64),
      relays: ["https://relay.one.example", "https://relay.two.example"],
      text: `Machine ${"f".repeat(16)}…\nhttps://relay.one.example\nhttps://relay.two.example`,
    },
    { name: "a short id stays whole", id: "abc", relays: ["https://r.example"], text: "Machine abc…\nhttps://r.example" },
  ])("tooltip: $name", ({ id, relays, text }) => {
    expect(machineTooltip(machine(id, { relays }))).toBe(text);
  });
});

describe("putting a machine back after a refused removal", () => {
  const a = machine("a");
  const b = machine("b");
  const c = machine("c");
  it.each([
    { name: "at its old position", now: [a, c], index: 1, back: b, ids: ["a", "b", "c"] },
    { name: "at the start", now: [b, c], index: 0, back: a, ids: ["a", "b", "c"] },
    { name: "bounded by a list that got shorter", now: [a], index: 2, back: c, ids: ["a", "c"] },
    { name: "into an empty list", now: [], index: 3, back: b, ids: ["b"] },
    { name: "not twice when it is back already", now: [a, b, c], index: 0, back: b, ids: ["a", "b", "c"] },
  ])("$name", ({ now, index, back, ids }) => {
    const before = list(...now);
    const after = restoreMachine(before, { machine: back, index });
    expect(after.machines.map((m) => m.id)).toEqual(ids);
    if (ids.length === now.length) expect(after).toBe(before);
  });
});

describe("decodeAccountMachines", () => {
  const good = { id: "a", host_id: "p2p:a", label: "Box", relays: ["https://r.example"], online: true, last_seen_at_ms: 5 };

  it("keeps the machines that fit and leaves out the rest", () => {
    const decoded = decodeAccountMachines({
      machines: [good, { ...good, id: 7 }, "junk", { ...good, id: "b", host_id: "p2p:b", last_seen_at_ms: undefined }, null],
      fetched_at_ms: 10,
      error: null,
      local_endpoint_id: "b",
      link_error: "This machine: too old",
    });
    expect(decoded.machines.map((m) => m.id)).toEqual(["a", "b"]);
    expect(decoded.machines[1]?.last_seen_at_ms).toBeNull();
    expect(decoded).toMatchObject({ fetched_at_ms: 10, local_endpoint_id: "b", link_error: "This machine: too old" });
  });

  it.each([
    { name: "missing fields read as none", value: { machines: [] }, expected: { error: null, local_endpoint_id: null, link_error: null, fetched_at_ms: null } },
    { name: "wrong kinds read as none", value: { machines: [], error: 3, local_endpoint_id: {}, link_error: [], fetched_at_ms: "x" }, expected: { error: null, local_endpoint_id: null, link_error: null, fetched_at_ms: null } },
  ])("$name", ({ value, expected }) => {
    expect(decodeAccountMachines(value)).toEqual({ machines: [], ...expected });
  });

  it.each([null, "text", [], { machines: "none" }, { error: null }])("refuses a list that does not fit: %j", (value) => {
    expect(() => decodeAccountMachines(value)).toThrow("The account's machines could not be read.");
  });
});
