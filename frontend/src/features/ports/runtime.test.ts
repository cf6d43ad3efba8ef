import { beforeEach, describe, expect, it } from "vitest";
import type { ShellDouble } from "../../test/shellDouble";
import { portSettings } from "../../platform/storage/stores";
import { EMPTY_PORTS, forwardKey, type Forward, type ListedPort } from "./model";
import { createPortsRuntime, MEMORY_KEY } from "./runtime";

const shell = window.__KEST_IPC__ as ShellDouble;
const A = "p2p:a";
const B = "p2p:b";
const WAIT = { timeout: 4000 };

const agentPort = (port: number, extra: Partial<ListedPort> = {}) => ({
  port,
  reachable: true,
  kind: "agent",
  ignored: false,
  pid: 10,
  process: "node",
  command: "vite",
  cwd: "/w",
  addrs: ["127.0.0.1"],
  session_id: "s1",
  ...extra,
});
const forward = (hostId: string, remote: number, extra: Partial<Forward> = {}): Forward => ({
  id: `${hostId}-${remote}`,
  hostId,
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

const polled = (ports: ReturnType<typeof agentPort>[]) => ({ mode: "forward" as const, ports, error: null });

function deferred<T = unknown>() {
  let resolve: (value: T) => void = () => {};
  let reject: (error: unknown) => void = () => {};
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Answers port.list from a list of replies; later calls hang, as a long poll with no news does. */
function portListReplies(replies: Array<() => unknown>) {
  const calls: Array<Record<string, unknown>> = [];
  shell.handle("gw_request", (args) => {
    if (args.method !== "port.list") throw { type: "rpc", code: -32601, message: "unknown method" };
    calls.push(args.params as Record<string, unknown>);
    const reply = replies.shift();
    return reply === undefined ? new Promise(() => {}) : reply();
  });
  return calls;
}

function runtime(now = () => 0, session: Pick<Storage, "getItem" | "setItem"> | null = null) {
  return createPortsRuntime({ now, session, holders: true });
}

beforeEach(() => {
  portSettings.setState({ autoForward: true, ignored: {} });
  shell.handle("ports_set_machines", () => null);
  shell.handle("ports_close", () => null);
  shell.handle("ports_holders", () => []);
  shell.handle("ports_list", () => []);
});

describe("polling and automatic forwards", () => {
  it("forwards a new agent port to the same local number, once the forwarder knows the machine", async () => {
    portListReplies([() => ({ rev: 1, ports: [agentPort(5173), agentPort(9000, { kind: "other" })] })]);
    const sent = deferred();
    shell.handle("ports_set_machines", () => sent.promise);
    shell.handle("ports_open", (args) => ({ id: "fw1", local: args.local }));
    const rt = runtime();
    const announced: number[] = [];
    rt.onAutoForwarded((e) => announced.push(e.forward.local));

    void rt.setMachines([{ host_id: A, name: "devbox" }]);
    rt.setPolled([{ hostId: A, mode: "forward" }]);
    await expect.poll(() => rt.store.getState().hosts[A]?.ports?.length, WAIT).toBe(2);
    expect(shell.callsOf("ports_open")).toEqual([]);

    sent.resolve(null);
    await expect.poll(() => rt.store.getState().forwards[forwardKey(A, 5173)]?.id, WAIT).toBe("fw1");
    expect(shell.callsOf("ports_open")).toEqual([{ hostId: A, remote: 5173, local: 5173, fallback: true }]);
    expect(shell.callsOf("ports_set_machines")).toEqual([{ machines: [{ host_id: A, name: "devbox" }] }]);
    expect(announced).toEqual([5173]);
    rt.setPolled([]);
  });

  it("keeps a failed automatic forward with its error", async () => {
    portListReplies([() => ({ rev: 1, ports: [agentPort(3000)] })]);
    shell.handle("ports_open", () => {
      throw { message: "address in use", busy: true };
    });
    const rt = runtime();
    await rt.setMachines([{ host_id: A, name: "a" }]);
    rt.setPolled([{ hostId: A, mode: "forward" }]);
    await expect.poll(() => rt.store.getState().forwards[forwardKey(A, 3000)], WAIT).toMatchObject({ id: "", local: 3000, error: "address in use", origin: "auto" });
    rt.setPolled([]);
  });

  it.each([
    ["method unknown", -32601],
    ["feature off", -32011],
  ])("makes a machine unavailable and stops polling when port.list is refused (%s)", async (_name, code) => {
    const calls = portListReplies([
      () => {
        throw { type: "rpc", code, message: "no" };
      },
    ]);
    const rt = runtime();
    rt.setPolled([{ hostId: A, mode: "direct" }]);
    await expect.poll(() => rt.store.getState().hosts[A], WAIT).toEqual({ mode: "unavailable", ports: null, error: null });
    expect(calls).toHaveLength(1);
  });

  it("shows a poll error, retries, then long-polls from the last revision", async () => {
    const calls = portListReplies([
      () => {
        throw { type: "transport", message: "connection reset" };
      },
      () => ({ rev: 4, ports: [agentPort(3000)] }),
    ]);
    const rt = runtime();
    rt.setPolled([{ hostId: A, mode: "direct" }]);
    await expect.poll(() => rt.store.getState().hosts[A]?.error, WAIT).toBe("connection reset");
    await expect.poll(() => rt.store.getState().hosts[A], WAIT).toMatchObject({ error: null, ports: [{ port: 3000 }] });
    await expect.poll(() => calls.length, WAIT).toBe(3);
    expect(calls).toEqual([{}, {}, { since: 4, wait_ms: 20000 }]);
    rt.setPolled([]);
    expect(rt.store.getState().hosts[A]).toEqual({ mode: "unavailable", ports: null, error: null });
  });

  it("paces a gateway whose answers carry no revision instead of asking again at once", async () => {
    const times: number[] = [];
    shell.handle("gw_request", () => {
      times.push(Date.now());
      return { ports: [] };
    });
    const rt = runtime();
    rt.setPolled([{ hostId: A, mode: "direct" }]);
    await expect.poll(() => times.length, WAIT).toBeGreaterThanOrEqual(2);
    rt.setPolled([]);
    expect(times[1]! - times[0]!).toBeGreaterThanOrEqual(900);
  });

  it("keeps a floor between long polls of a gateway that answers at once with a new revision", async () => {
    const times: number[] = [];
    shell.handle("gw_request", () => {
      times.push(Date.now());
      // Answered on the next turn, as a reply from the shell would be, so a spinning poller shows as short gaps.
      return new Promise((done) => setTimeout(() => done({ rev: times.length, ports: [] }), 0));
    });
    const rt = runtime();
    rt.setPolled([{ hostId: A, mode: "direct" }]);
    await expect.poll(() => times.length, WAIT).toBeGreaterThanOrEqual(3);
    rt.setPolled([]);
    const gaps = times.slice(1, 3).map((t, i) => t - times[i]!);
    for (const gap of gaps) expect(gap).toBeGreaterThanOrEqual(900);
  });
});

describe("operations", () => {
  // Both machines serve port 3000: B's forward holds local 3000, A's fell back to 3001.
  async function twoMachinesOnPort3000() {
    const rt = runtime();
    await rt.setMachines([
      { host_id: A, name: "a" },
      { host_id: B, name: "b" },
    ]);
    rt.store.setState({
      ...EMPTY_PORTS,
      hosts: { [A]: polled([agentPort(3000)]), [B]: polled([agentPort(3000)]) },
      forwards: { [forwardKey(A, 3000)]: forward(A, 3000, { id: "a1", local: 3001 }), [forwardKey(B, 3000)]: forward(B, 3000, { id: "b1" }) },
    });
    return rt;
  }

  it("moves a forward onto its own number, reopening the one it displaced with fallback", async () => {
    const rt = await twoMachinesOnPort3000();
    shell.handle("ports_open", (args) => ({ id: `${String(args.hostId)}-new`, local: args.fallback === true ? 3002 : args.local }));
    await rt.moveForward(A, 3000, 3000);

    const sequence = shell.calls.filter((c) => c.cmd === "ports_open" || c.cmd === "ports_close").map((c) => [c.cmd, c.args]);
    expect(sequence).toEqual([
      ["ports_close", { id: "b1" }],
      ["ports_open", { hostId: A, remote: 3000, local: 3000, fallback: false }],
      ["ports_close", { id: "a1" }],
      ["ports_open", { hostId: B, remote: 3000, local: 3000, fallback: true }],
    ]);
    const forwards = rt.store.getState().forwards;
    expect(forwards[forwardKey(A, 3000)]).toMatchObject({ id: `${A}-new`, local: 3000 });
    expect(forwards[forwardKey(B, 3000)]).toMatchObject({ id: `${B}-new`, local: 3002 });
  });

  it("does not let a reconcile during a move open the displaced port a second time", async () => {
    const rt = await twoMachinesOnPort3000();
    const moved = deferred<{ id: string; local: number }>();
    shell.handle("ports_open", (args) => (args.hostId === A ? moved.promise : { id: `b-${shell.callsOf("ports_open").length}`, local: 3002 }));
    const move = rt.moveForward(A, 3000, 3000);
    await expect.poll(() => shell.callsOf("ports_open").length, WAIT).toBe(1);
    // The five-second reconcile comes round while the move waits for the forwarder.
    rt.reconcileAll();
    moved.resolve({ id: "a2", local: 3000 });
    await move;

    expect(shell.callsOf("ports_open").filter((c) => c.hostId === B)).toHaveLength(1);
    expect(rt.store.getState().forwards[forwardKey(B, 3000)]).toMatchObject({ local: 3002 });
    expect(rt.store.getState().forwards[forwardKey(A, 3000)]).toMatchObject({ id: "a2", local: 3000 });
  });

  it("puts the displaced forward back when the move fails", async () => {
    const rt = runtime();
    await rt.setMachines([{ host_id: A, name: "a" }, { host_id: B, name: "b" }]);
    rt.store.setState({
      ...EMPTY_PORTS,
      hosts: { [A]: polled([agentPort(4000)]), [B]: polled([agentPort(3000)]) },
      forwards: { [forwardKey(A, 4000)]: forward(A, 4000, { id: "a1" }), [forwardKey(B, 3000)]: forward(B, 3000, { id: "b1", local: 5000 }) },
    });
    shell.handle("ports_open", (args) => {
      if (args.hostId === A) throw { message: "port 5000 busy", busy: true };
      return { id: "b2", local: args.local };
    });
    await expect(rt.moveForward(A, 4000, 5000)).rejects.toMatchObject({ message: "port 5000 busy" });
    expect(shell.callsOf("ports_open").at(-1)).toEqual({ hostId: B, remote: 3000, local: 5000, fallback: false });
    expect(rt.store.getState().forwards[forwardKey(B, 3000)]).toMatchObject({ id: "b2", local: 5000 });
    expect(rt.store.getState().forwards[forwardKey(A, 4000)]).toMatchObject({ id: "a1", local: 4000 });
  });

  it("refuses a manual forward while an automatic one opens the same port", async () => {
    portListReplies([() => ({ rev: 1, ports: [agentPort(3000)] })]);
    const open = deferred<{ id: string; local: number }>();
    shell.handle("ports_open", () => open.promise);
    const rt = runtime();
    await rt.setMachines([{ host_id: A, name: "a" }]);
    rt.setPolled([{ hostId: A, mode: "forward" }]);
    await expect.poll(() => shell.callsOf("ports_open").length, WAIT).toBe(1);
    await expect(rt.forwardPort(A, 3000)).rejects.toThrow("Port 3000 is already being forwarded.");
    open.resolve({ id: "auto1", local: 3000 });
    await expect.poll(() => rt.store.getState().forwards[forwardKey(A, 3000)]?.id, WAIT).toBe("auto1");
    rt.setPolled([]);
  });

  it("stops a forward and remembers the server's pid, so it is not forwarded again", async () => {
    portListReplies([() => ({ rev: 1, ports: [agentPort(3000, { pid: 77 })] })]);
    shell.handle("ports_open", () => ({ id: "auto1", local: 3000 }));
    const rt = runtime();
    await rt.setMachines([{ host_id: A, name: "a" }]);
    rt.setPolled([{ hostId: A, mode: "forward" }]);
    await expect.poll(() => rt.store.getState().forwards[forwardKey(A, 3000)]?.id, WAIT).toBe("auto1");
    await rt.stopForward(A, 3000);
    expect(shell.callsOf("ports_close")).toEqual([{ id: "auto1" }]);
    expect(rt.store.getState().stopped[A]).toEqual({ 3000: { pid: 77, goneSince: null } });
    rt.reconcileAll();
    expect(shell.callsOf("ports_open")).toHaveLength(1);
    rt.setPolled([]);
  });

  it("claims a port for a failed forward: stops the holder, opens there without fallback, refreshes holders", async () => {
    const rt = runtime();
    await rt.setMachines([{ host_id: A, name: "a" }]);
    rt.store.setState({ ...EMPTY_PORTS, hosts: { [A]: polled([agentPort(3000)]) }, forwards: { [forwardKey(A, 3000)]: forward(A, 3000, { id: "", error: "busy" }) } });
    shell.handle("ports_claim", () => null);
    shell.handle("ports_open", () => ({ id: "c1", local: 3000 }));
    await rt.claimPort(A, 3000, { port: 3000, pid: 555, process: "ruby", command: "rails s" });
    expect(shell.callsOf("ports_claim")).toEqual([{ port: 3000, pid: 555 }]);
    expect(shell.callsOf("ports_open")).toEqual([{ hostId: A, remote: 3000, local: 3000, fallback: false }]);
    expect(rt.store.getState().forwards[forwardKey(A, 3000)]).toMatchObject({ id: "c1", error: null });
    expect(shell.callsOf("ports_holders").at(-1)).toEqual({ localPorts: [3000] });
  });

  it("never forwards a port again once the user says so", async () => {
    const rt = runtime();
    await rt.setMachines([{ host_id: A, name: "a" }]);
    rt.store.setState({ ...EMPTY_PORTS, forwards: { [forwardKey(A, 3000)]: forward(A, 3000, { id: "x" }) } });
    portSettings.getState().setIgnored(A, [22]);
    await rt.neverForward(A, 3000);
    expect(portSettings.getState().ignored[A]).toEqual([22, 3000]);
    expect(rt.store.getState().forwards).toEqual({});
    expect(shell.callsOf("ports_close")).toEqual([{ id: "x" }]);
  });
});

describe("the forwarder's machines", () => {
  it("drops the forwards of a machine that leaves the list, and keeps those of machines not listed yet", async () => {
    const rt = runtime();
    rt.store.setState({ ...EMPTY_PORTS, forwards: { [forwardKey(A, 3000)]: forward(A, 3000), [forwardKey(B, 4000)]: forward(B, 4000) } });
    await rt.setMachines([{ host_id: A, name: "a" }]);
    expect(Object.keys(rt.store.getState().forwards).sort()).toEqual([forwardKey(A, 3000), forwardKey(B, 4000)]);
    await rt.setMachines([{ host_id: B, name: "b" }]);
    expect(Object.keys(rt.store.getState().forwards)).toEqual([forwardKey(B, 4000)]);
    // The page forgets them; closing native forwards is not its business here.
    expect(shell.callsOf("ports_close")).toEqual([]);
  });
});

describe("sync with the forwarder", () => {
  it("asks the forwarder once at a time, however often the sync comes round", async () => {
    const answer = deferred<unknown[]>();
    shell.handle("ports_list", () => answer.promise);
    const rt = runtime();
    const first = rt.sync();
    void rt.sync();
    void rt.sync();
    expect(shell.callsOf("ports_list")).toHaveLength(1);
    answer.resolve([]);
    await first;
    shell.handle("ports_list", () => []);
    await rt.sync();
    expect(shell.callsOf("ports_list")).toHaveLength(2);
  });

  it("adopts the forwarder's forwards at start with the window's memory, and rewrites the memory", async () => {
    const stored = new Map<string, string>([[MEMORY_KEY, JSON.stringify({ n1: { origin: "manual", sessionId: "s5" } })]]);
    const session = { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v) };
    shell.handle("ports_list", () => [
      { id: "n1", host_id: A, remote: 3000, local: 3000, connections: 2, bytes_up: 0, bytes_down: 0, last_error: null },
      { id: "n2", host_id: A, remote: 4000, local: 4001, connections: 0, bytes_up: 0, bytes_down: 0, last_error: null },
    ]);
    shell.handle("ports_holders", () => [{ port: 4000, pid: 9, process: "ruby", command: "rails s" }]);
    const rt = runtime(() => 100, session);
    await rt.sync();
    expect(rt.store.getState().forwards[forwardKey(A, 3000)]).toMatchObject({ origin: "manual", sessionId: "s5", connections: 2 });
    expect(rt.store.getState().forwards[forwardKey(A, 4000)]).toMatchObject({ origin: "auto", sessionId: null, local: 4001 });
    expect(shell.callsOf("ports_holders")).toEqual([{ localPorts: [3000, 4000, 4001] }]);
    expect(rt.store.getState().holders).toEqual({ 4000: { port: 4000, pid: 9, process: "ruby", command: "rails s" } });
    expect(JSON.parse(stored.get(MEMORY_KEY) ?? "{}")).toEqual({ n1: { origin: "manual", sessionId: "s5" }, n2: { origin: "auto", sessionId: null } });

    // Later syncs adopt nothing new: what the forwarder lost is dropped.
    shell.handle("ports_list", () => [{ id: "n3", host_id: A, remote: 5000, local: 5000, connections: 0, last_error: null }]);
    await rt.sync();
    expect(rt.store.getState().forwards).toEqual({});
  });
});
