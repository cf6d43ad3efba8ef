import { describe, expect, it } from "vitest";
import {
  decodeHolders,
  decodeNativeForwards,
  decodePortList,
  EMPTY_PORTS,
  forwardKey,
  holderPorts,
  mergeHolders,
  parsePort,
  reconcileHost,
  rowsOf,
  rowStatus,
  rowUrl,
  addressDetails,
  syncForwards,
  type Forward,
  type ListedPort,
  type Mode,
  type PortRow,
  type PortsState,
  type RowForward,
} from "./model";

const H = "p2p:dev";
const listed = (port: number, extra: Partial<ListedPort> = {}): ListedPort => ({
  port,
  reachable: true,
  kind: "agent",
  ignored: false,
  pid: 100 + port,
  process: "node",
  command: "node vite",
  cwd: "/src/app",
  addrs: ["127.0.0.1"],
  session_id: "s1",
  ...extra,
});
const fwd = (remote: number, extra: Partial<Forward> = {}): Forward => ({
  id: `f${remote}`,
  hostId: H,
  remote,
  local: remote,
  origin: "auto",
  goneSince: null,
  connections: 0,
  error: null,
  sessionId: "s1",
  openedAt: 0,
  ...extra,
});
const state = (ports: ListedPort[] | null, forwards: Forward[] = [], extra: Partial<PortsState> = {}, mode: Mode = "forward"): PortsState => ({
  ...EMPTY_PORTS,
  hosts: { [H]: { mode, ports, error: null } },
  forwards: Object.fromEntries(forwards.map((f) => [forwardKey(f.hostId, f.remote), f])),
  ...extra,
});
const ctx = (now: number, extra: Partial<Parameters<typeof reconcileHost>[2]> = {}) => ({ now, autoForward: true, userIgnored: [], opening: new Set<string>(), ...extra });

describe("decoding at the door", () => {
  it("keeps readable ports once each and drops the rest", () => {
    const out = decodePortList({
      rev: 7,
      ports: [{ port: 3000, reachable: true, kind: "agent", pid: 5, addrs: ["::1", 4] }, { port: 3000 }, { port: 0 }, { port: "80" }, null, { port: 70000 }],
    });
    expect(out.rev).toBe(7);
    expect(out.ports.map((p) => [p.port, p.pid, p.addrs])).toEqual([[3000, 5, ["::1"]]]);
    expect(decodePortList("nope")).toEqual({ rev: null, ports: [] });
  });

  it("reads native forwards and holders, skipping broken entries", () => {
    expect(decodeNativeForwards([{ id: "a", host_id: H, remote: 1, local: 2, connections: 3, last_error: "" }, { id: "", host_id: H, remote: 1, local: 1 }, 5])).toEqual([
      { id: "a", host_id: H, remote: 1, local: 2, connections: 3, last_error: null },
    ]);
    expect(decodeHolders([{ port: 3000, pid: 9, process: "ruby", command: "rails s" }, { port: 3000, pid: 10 }, { port: 1, pid: -1 }])).toEqual({
      3000: { port: 3000, pid: 9, process: "ruby", command: "rails s" },
    });
  });

  it.each([
    ["1", 1],
    ["65535", 65535],
    [" 8080 ", 8080],
    ["0", null],
    ["65536", null],
    ["123456", null],
    ["80a", null],
    ["", null],
  ])("parsePort(%j) is %s", (input, expected) => expect(parsePort(input)).toBe(expected));
});

describe("holders", () => {
  it("asks about the local ports of forwards and the numbers they could not get", () => {
    expect(holderPorts({ a: fwd(3000), b: fwd(4000, { local: 4001 }), c: fwd(5000, { id: "", error: "busy" }) })).toEqual([3000, 4000, 4001, 5000]);
  });

  it("changes only when a pid or command changed", () => {
    const before = { 3000: { port: 3000, pid: 1, process: "a", command: "x" } };
    expect(mergeHolders(before, { 3000: { port: 3000, pid: 1, process: "renamed", command: "x" } })).toBe(before);
    const moved = { 3000: { port: 3000, pid: 2, process: "a", command: "x" } };
    expect(mergeHolders(before, moved)).toBe(moved);
    expect(mergeHolders(before, {})).toEqual({});
  });
});

describe("reconcileHost", () => {
  it("opens reachable agent ports that nothing excludes", () => {
    const s = state(
      [listed(3000), listed(3001, { kind: "other" }), listed(3002, { reachable: false }), listed(3003, { ignored: true }), listed(3004), listed(3005), listed(3006), listed(3007)],
      [fwd(3006)],
      { stopped: { [H]: { 3005: { pid: 3105, goneSince: null } } } },
    );
    const step = reconcileHost(s, H, ctx(0, { userIgnored: [3004], opening: new Set([forwardKey(H, 3007)]) }));
    expect(step.open).toEqual([3000]);
    expect(reconcileHost(s, H, ctx(0, { autoForward: false })).open).toEqual([]);
    expect(reconcileHost(state([listed(3000)], [], {}, "direct"), H, ctx(0)).open).toEqual([]);
  });

  it("keeps an automatic forward while its server is briefly gone and closes it after 60 s; a manual one stays", () => {
    const s0 = state([], [fwd(3000), fwd(4000, { origin: "manual" })]);
    const s1 = { ...s0, ...reconcileHost(s0, H, ctx(1000)) };
    expect(s1.forwards[forwardKey(H, 3000)]?.goneSince).toBe(1000);
    expect(s1.close).toEqual([]);
    const back = reconcileHost({ ...s1, hosts: { [H]: { mode: "forward", ports: [listed(3000)], error: null } } }, H, ctx(30_000));
    expect(back.forwards[forwardKey(H, 3000)]?.goneSince).toBeNull();
    const late = reconcileHost(s1, H, ctx(61_000));
    expect(late.close).toEqual(["f3000"]);
    expect(late.forwards[forwardKey(H, 3000)]).toBeUndefined();
    expect(late.forwards[forwardKey(H, 4000)]?.goneSince).toBe(1000);
  });

  it.each<[string, PortsState, Partial<Parameters<typeof reconcileHost>[2]>]>([
    ["auto-forward off", state([listed(3000)], [fwd(3000)]), { autoForward: false }],
    ["the machine leaves forward mode", state([listed(3000)], [fwd(3000)], {}, "direct"), {}],
    ["the user ignores the port", state([listed(3000)], [fwd(3000)]), { userIgnored: [3000] }],
    ["a failed forward whose port is gone", state([], [fwd(3000, { id: "", error: "busy" })]), {}],
  ])("closes an automatic forward when %s", (_name, s, extra) => {
    const step = reconcileHost(s, H, ctx(0, extra));
    expect(step.forwards[forwardKey(H, 3000)]).toBeUndefined();
  });

  it("leaves the forwards of a machine not polled yet alone", () => {
    const s: PortsState = { ...EMPTY_PORTS, forwards: { [forwardKey(H, 3000)]: fwd(3000) } };
    expect(reconcileHost(s, H, ctx(0))).toEqual({ forwards: s.forwards, stopped: s.stopped, close: [], open: [] });
  });

  it("leaves a forward being opened alone and returns the same maps when nothing changed", () => {
    const s = state([listed(3000)], [fwd(3000)]);
    const step = reconcileHost(s, H, ctx(0));
    expect(step.forwards).toBe(s.forwards);
    expect(step.stopped).toBe(s.stopped);
    const gone = state([], [fwd(3000)]);
    expect(reconcileHost(gone, H, ctx(5, { opening: new Set([forwardKey(H, 3000)]) })).forwards).toBe(gone.forwards);
  });

  it.each<[string, ListedPort[], { pid: number | null; goneSince: number | null }, number, { pid: number | null; goneSince: number | null } | undefined]>([
    ["same pid keeps the mark", [listed(3000, { pid: 7 })], { pid: 7, goneSince: 50 }, 100, { pid: 7, goneSince: null }],
    ["a mark without pid takes the pid", [listed(3000, { pid: 7 })], { pid: null, goneSince: null }, 100, { pid: 7, goneSince: null }],
    ["a new pid clears the mark", [listed(3000, { pid: 8 })], { pid: 7, goneSince: null }, 100, undefined],
    ["a missing port starts the clock", [], { pid: 7, goneSince: null }, 100, { pid: 7, goneSince: 100 }],
    ["missing for 60 s drops the mark", [], { pid: 7, goneSince: 100 }, 60_100, undefined],
  ])("stopped marks: %s", (_name, ports, mark, now, expected) => {
    const s = state(ports, [], { stopped: { [H]: { 3000: mark } } });
    const step = reconcileHost(s, H, ctx(now));
    expect(step.stopped[H]?.[3000]).toEqual(expected);
    // A port whose mark went is eligible again; one still marked is not.
    if (ports.length > 0) expect(step.open).toEqual(expected === undefined ? [3000] : []);
  });
});

describe("syncForwards", () => {
  it("takes native figures, drops what the forwarder lost unless opened since, and keeps failures", () => {
    const forwards = { a: fwd(3000), b: fwd(4000, { openedAt: 10 }), c: fwd(5000, { openedAt: 0 }), d: fwd(6000, { id: "", error: "busy" }) };
    const out = syncForwards(forwards, [{ id: "f3000", host_id: H, remote: 3000, local: 3001, connections: 2, last_error: "reset" }], 5, null);
    expect(out.a).toMatchObject({ local: 3001, connections: 2, error: "reset" });
    expect(out.b).toBeDefined();
    expect(out.c).toBeUndefined();
    expect(out.d).toBe(forwards.d);
  });

  it("adopts unknown native forwards once, with what the window remembers", () => {
    const native = [
      { id: "n1", host_id: H, remote: 3000, local: 3000, connections: 0, last_error: null },
      { id: "n2", host_id: H, remote: 4000, local: 4000, connections: 1, last_error: null },
    ];
    const out = syncForwards({}, native, 0, { memory: { n1: { origin: "manual", sessionId: "s9" } }, now: 3 });
    expect(out[forwardKey(H, 3000)]).toMatchObject({ id: "n1", origin: "manual", sessionId: "s9" });
    expect(out[forwardKey(H, 4000)]).toMatchObject({ id: "n2", origin: "auto", sessionId: null, connections: 1 });
    const unchanged = {};
    expect(syncForwards(unchanged, native, 0, null)).toBe(unchanged);
  });
});

describe("rows", () => {
  it("lists ports and unlisted forwards by number, leaving out the machine's ignored ports unless forwarded", () => {
    const s = state([listed(5000), listed(22, { ignored: true }), listed(80, { ignored: true })], [fwd(80), fwd(9000, { sessionId: "s2" })]);
    const rows = rowsOf(s, H);
    expect(rows.map((r) => [r.remote, r.info !== null, r.forward?.id ?? null, r.sessionId])).toEqual([
      [80, true, "f80", "s1"],
      [5000, true, null, "s1"],
      [9000, false, "f9000", "s2"],
    ]);
  });

  it("derives swappable, shadowed and blocked forwards", () => {
    const holder = { port: 3000, pid: 42, process: "ruby", command: "rails s" };
    const s = state([listed(3000)], [fwd(3000, { local: 3001 }), { ...fwd(3000, { hostId: "other", id: "o1" }) }], { holders: { 3000: holder } });
    const row = rowsOf(s, H)[0] as PortRow;
    expect(row.forward).toMatchObject({ swappable: true, blockedBy: holder, shadowedBy: null, state: "active" });
  });
});

describe("rowStatus", () => {
  const holder = { port: 3000, pid: 42, process: "", command: "" };
  const f = (extra: Partial<RowForward> = {}): RowForward => ({
    id: "f",
    local: 3000,
    origin: "auto",
    state: "active",
    error: null,
    connections: 0,
    swappable: false,
    shadowedBy: null,
    blockedBy: null,
    ...extra,
  });
  const row = (info: ListedPort | null, forward: RowForward | null, stopped = false): PortRow => ({ hostId: H, remote: 3000, info, stopped, sessionId: "s1", forward });
  const cases: Array<[string, PortRow, Mode, boolean, string, string | null, string | null]> = [
    ["direct and reachable", row(listed(3000), null), "direct", false, "green", null, null],
    ["direct, bound elsewhere", row(listed(3000, { reachable: false, addrs: ["10.0.0.2", "::"] }), null), "direct", false, "orange", "unreachable", "Bound to 10.0.0.2, :: only: localhost doesn't reach it"],
    ["unforwarded, no addresses", row(listed(3000, { reachable: false, addrs: [] }), null), "forward", false, "orange", "unreachable", "Bound to a non-loopback address only: localhost doesn't reach it"],
    ["direct, not listed", row(null, null), "direct", false, "muted", "closed", null],
    ["failed, holder on the number", row(listed(3000), f({ id: "", state: "error", error: "busy", blockedBy: holder })), "forward", false, "red", "taken", "Not forwarded: another program (pid 42) holds localhost:3000"],
    ["failed otherwise", row(listed(3000), f({ id: "", state: "error", error: "no route" })), "forward", false, "red", "no route", "no route"],
    ["failed without text", row(listed(3000), f({ id: "", state: "error" })), "forward", false, "red", "failed", null],
    ["shared local port", row(listed(3000), f({ shadowedBy: { ...holder, process: "ruby" } })), "forward", false, "red", "port shared", "ruby (pid 42) also listens on localhost:3000, so two servers answer there"],
    ["waiting", row(null, f({ state: "waiting" })), "forward", false, "orange", "waiting", "The server stopped; the forward waits for it to come back"],
    ["elsewhere, holder", row(listed(3000), f({ local: 3001, blockedBy: holder })), "forward", false, "red", "taken", "On localhost:3001, not 3000: another program (pid 42) holds localhost:3000"],
    ["elsewhere, no holder", row(listed(3000), f({ local: 3001 })), "forward", false, "orange", "taken", "On localhost:3001, not 3000: OAuth callbacks to :3000 won't reach it"],
    ["active", row(listed(3000), f()), "forward", false, "green", null, null],
    ["never forwarded", row(listed(3000), null, true), "forward", true, "muted", "never forwarded", "Options → Machines lists it"],
    ["stopped", row(listed(3000), null, true), "forward", false, "muted", "stopped", null],
    ["not forwarded", row(listed(3000), null), "forward", false, "muted", "not forwarded", null],
    ["closed", row(null, null), "forward", false, "muted", "closed", null],
  ];
  it.each(cases)("%s", (_name, r, mode, ignored, tone, text, tooltip) => {
    expect(rowStatus(r, mode, ignored)).toEqual({ tone, text, tooltip });
  });

  it.each<[string, PortRow, Mode, string | null]>([
    ["direct, listed", row(listed(3000), null), "direct", "http://localhost:3000"],
    ["direct, unreachable", row(listed(3000, { reachable: false }), null), "direct", null],
    ["forwarded elsewhere", row(listed(3000), f({ local: 3005 })), "forward", "http://localhost:3005"],
    ["failed forward", row(listed(3000), f({ id: "", state: "error" })), "forward", null],
    ["not forwarded", row(listed(3000), null), "forward", null],
  ])("the URL when %s", (_name, r, mode, url) => expect(rowUrl(r, mode)).toBe(url));

  it("describes the address once per fact", () => {
    const r = row(listed(3000, { process: "node", command: "node" }), f({ origin: "manual", connections: 1 }));
    expect(addressDetails(r, "forward")).toEqual([":3000 is the port on the machine", "node", "/src/app", "forwarded by hand", "1 connection"]);
  });
});
