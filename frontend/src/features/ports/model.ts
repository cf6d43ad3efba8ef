// What the page knows of listening ports and forwards, and the pure steps on it: decoding a
// machine's port list and the native forward list, keeping forwards and "stopped" marks in step with
// the servers, and deriving the rows the Ports section draws with their status.
//
//   const step = reconcileHost(state, "p2p:abc", { now, autoForward: true, userIgnored: [], opening });
//   const rows = rowsOf(state, "p2p:abc");

import type { PortHolder } from "../../platform/bridge/types";
import { isObject } from "../../shared/fields";

export type Mode = "forward" | "direct" | "unavailable";

export type ListedPort = {
  port: number;
  reachable: boolean;
  kind: string;
  ignored: boolean;
  pid: number | null;
  process: string;
  command: string;
  cwd: string;
  addrs: string[];
  session_id: string | null;
};

export type HostPorts = { mode: Mode; ports: ListedPort[] | null; error: string | null };

export type Forward = {
  /** The native forward id; "" when opening failed. */
  id: string;
  hostId: string;
  remote: number;
  local: number;
  origin: "auto" | "manual";
  /** Since when the remote server has been missing, or null while it is there. */
  goneSince: number | null;
  connections: number;
  error: string | null;
  sessionId: string | null;
  openedAt: number;
};

export type StoppedMark = { pid: number | null; goneSince: number | null };

export type PortsState = {
  hosts: Record<string, HostPorts>;
  forwards: Record<string, Forward>;
  stopped: Record<string, Record<number, StoppedMark>>;
  holders: Record<number, PortHolder>;
};

export const EMPTY_PORTS: PortsState = { hosts: {}, forwards: {}, stopped: {}, holders: {} };

/** How long a server may be gone before its automatic forward (or its stopped mark) goes. */
export const GONE_MS = 60_000;

export const forwardKey = (hostId: string, remote: number) => `${hostId} ${remote}`;

// Decoding at the door.

const MAX_PORTS = 2000;
const MAX_TEXT = 4096;
const MAX_ADDRS = 32;

export const isPort = (value: unknown): value is number => Number.isInteger(value) && (value as number) >= 1 && (value as number) <= 65535;
const text = (value: unknown): string => (typeof value === "string" ? value.slice(0, MAX_TEXT) : "");
const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? Math.floor(value) : 0);
const pidOf = (value: unknown): number | null => (Number.isInteger(value) && (value as number) > 0 ? (value as number) : null);

function decodeListed(value: unknown): ListedPort | null {
  if (!isObject(value) || !isPort(value.port)) return null;
  const addrs = Array.isArray(value.addrs) ? value.addrs.filter((a): a is string => typeof a === "string").slice(0, MAX_ADDRS).map((a) => a.slice(0, 256)) : [];
  return {
    port: value.port,
    reachable: value.reachable === true,
    kind: text(value.kind),
    ignored: value.ignored === true,
    pid: pidOf(value.pid),
    process: text(value.process),
    command: text(value.command),
    cwd: text(value.cwd),
    addrs,
    session_id: typeof value.session_id === "string" && value.session_id !== "" ? value.session_id.slice(0, MAX_TEXT) : null,
  };
}

/** A `port.list` result: its revision and its readable ports, one per number. */
export function decodePortList(value: unknown): { rev: unknown; ports: ListedPort[] } {
  if (!isObject(value)) return { rev: null, ports: [] };
  const rev = typeof value.rev === "number" || typeof value.rev === "string" ? value.rev : null;
  const seen = new Set<number>();
  const ports: ListedPort[] = [];
  const list = Array.isArray(value.ports) ? value.ports.slice(0, MAX_PORTS) : [];
  for (const item of list) {
    const port = decodeListed(item);
    if (port === null || seen.has(port.port)) continue;
    seen.add(port.port);
    ports.push(port);
  }
  return { rev, ports };
}

export type NativeForward = { id: string; host_id: string; remote: number; local: number; connections: number; last_error: string | null };

/** The readable entries of `ports_list`. */
export function decodeNativeForwards(value: unknown): NativeForward[] {
  if (!Array.isArray(value)) return [];
  const out: NativeForward[] = [];
  for (const item of value.slice(0, MAX_PORTS)) {
    if (!isObject(item) || typeof item.id !== "string" || item.id === "" || typeof item.host_id !== "string") continue;
    if (!isPort(item.remote) || !isPort(item.local)) continue;
    out.push({
      id: item.id,
      host_id: item.host_id,
      remote: item.remote,
      local: item.local,
      connections: count(item.connections),
      last_error: typeof item.last_error === "string" && item.last_error !== "" ? item.last_error.slice(0, MAX_TEXT) : null,
    });
  }
  return out;
}

/** The readable entries of `ports_holders`, the first per port. */
export function decodeHolders(value: unknown): Record<number, PortHolder> {
  const out: Record<number, PortHolder> = {};
  if (!Array.isArray(value)) return out;
  for (const item of value.slice(0, MAX_PORTS)) {
    if (!isObject(item) || !isPort(item.port) || pidOf(item.pid) === null || item.port in out) continue;
    out[item.port] = { port: item.port, pid: item.pid as number, process: text(item.process), command: text(item.command) };
  }
  return out;
}

/** The holders, or `previous` itself when no port's pid or command changed. */
export function mergeHolders(previous: Record<number, PortHolder>, next: Record<number, PortHolder>): Record<number, PortHolder> {
  const a = Object.keys(previous);
  const b = Object.keys(next);
  if (a.length === b.length && b.every((k) => {
    const p = previous[Number(k)];
    const n = next[Number(k)] as PortHolder;
    return p !== undefined && p.pid === n.pid && p.command === n.command;
  })) return previous;
  return next;
}

/** The local ports whose holders matter: where forwards listen, and the numbers they could not get. */
export function holderPorts(forwards: Record<string, Forward>): number[] {
  const ports = new Set<number>();
  for (const f of Object.values(forwards)) {
    if (f.id !== "") ports.add(f.local);
    if (f.id === "" || f.local !== f.remote) ports.add(f.remote);
  }
  return [...ports].sort((x, y) => x - y);
}

// Reconciling one machine.

export type ReconcileContext = {
  now: number;
  autoForward: boolean;
  /** The ports the user never wants forwarded from this machine. */
  userIgnored: readonly number[];
  /** Keys of forwards being opened right now. */
  opening: ReadonlySet<string>;
};

export type ReconcileStep = {
  forwards: Record<string, Forward>;
  stopped: Record<string, Record<number, StoppedMark>>;
  /** Native ids to close. */
  close: string[];
  /** Remote ports to open automatically. */
  open: number[];
};

export function reconcileHost(state: PortsState, hostId: string, ctx: ReconcileContext): ReconcileStep {
  const entry = state.hosts[hostId];
  // A machine not polled yet in this page says nothing about its servers: forwards adopted at start
  // must survive until its first answer.
  if (entry === undefined) return { forwards: state.forwards, stopped: state.stopped, close: [], open: [] };
  const mode = entry.mode;
  const listed = new Map((entry.ports ?? []).map((p) => [p.port, p]));
  const ignored = new Set(ctx.userIgnored);
  const close: string[] = [];
  let forwards = state.forwards;
  const setForward = (key: string, value: Forward | undefined) => {
    if (forwards === state.forwards) forwards = { ...forwards };
    if (value === undefined) delete forwards[key];
    else forwards[key] = value;
  };

  // 1. Forwards follow their servers; automatic ones go when they are no longer wanted.
  for (const [key, f] of Object.entries(state.forwards)) {
    if (f.hostId !== hostId || ctx.opening.has(key)) continue;
    const port = listed.get(f.remote);
    const present = port !== undefined && port.reachable && (f.origin !== "auto" || port.kind === "agent");
    const goneSince = present ? null : (f.goneSince ?? ctx.now);
    if (f.origin === "auto") {
      const goneTooLong = goneSince !== null && ctx.now - goneSince >= GONE_MS;
      const failedAndGone = f.id === "" && port === undefined;
      if (goneTooLong || !ctx.autoForward || mode !== "forward" || ignored.has(f.remote) || failedAndGone) {
        setForward(key, undefined);
        if (f.id !== "") close.push(f.id);
        continue;
      }
    }
    const sessionId = port?.session_id ?? f.sessionId;
    if (goneSince !== f.goneSince || sessionId !== f.sessionId) setForward(key, { ...f, goneSince, sessionId });
  }

  // 2. Stopped marks: kept while the same server is there or briefly gone; a new server clears them.
  const marks = state.stopped[hostId] ?? {};
  let nextMarks = marks;
  const setMark = (remote: number, value: StoppedMark | undefined) => {
    if (nextMarks === marks) nextMarks = { ...marks };
    if (value === undefined) delete nextMarks[remote];
    else nextMarks[remote] = value;
  };
  for (const [remoteText, mark] of Object.entries(marks)) {
    const remote = Number(remoteText);
    const port = listed.get(remote);
    if (port === undefined) {
      if (mark.goneSince !== null && ctx.now - mark.goneSince >= GONE_MS) setMark(remote, undefined);
      else if (mark.goneSince === null) setMark(remote, { pid: mark.pid, goneSince: ctx.now });
    } else if (mark.pid === null || mark.pid === port.pid) {
      if (mark.pid !== port.pid || mark.goneSince !== null) setMark(remote, { pid: port.pid, goneSince: null });
    } else {
      setMark(remote, undefined);
    }
  }
  let stopped = state.stopped;
  if (nextMarks !== marks) {
    stopped = { ...state.stopped };
    if (Object.keys(nextMarks).length === 0) delete stopped[hostId];
    else stopped[hostId] = nextMarks;
  }

  // 3. New agent servers are forwarded when the user lets them be.
  const open: number[] = [];
  if (ctx.autoForward && mode === "forward") {
    for (const port of listed.values()) {
      const key = forwardKey(hostId, port.port);
      if (port.kind !== "agent" || !port.reachable || port.ignored || ignored.has(port.port)) continue;
      if (port.port in nextMarks || key in forwards || ctx.opening.has(key)) continue;
      open.push(port.port);
    }
  }
  return { forwards, stopped, close, open };
}

// Syncing with the native forwarder.

export type WindowMemory = Record<string, { origin: "auto" | "manual"; sessionId: string | null }>;

/**
 * The forwards after a `ports_list` answer asked for at `requestedAt`: known ones take the native
 * figures, ones the native side dropped go (unless opened since), failed ones stay; with `adopt`,
 * native forwards the page does not know join with what the window remembers of them.
 */
export function syncForwards(
  forwards: Record<string, Forward>,
  native: readonly NativeForward[],
  requestedAt: number,
  adopt: { memory: WindowMemory; now: number } | null,
): Record<string, Forward> {
  const byId = new Map(native.map((n) => [n.id, n]));
  let out = forwards;
  const set = (key: string, value: Forward | undefined) => {
    if (out === forwards) out = { ...forwards };
    if (value === undefined) delete out[key];
    else out[key] = value;
  };
  const known = new Set<string>();
  for (const [key, f] of Object.entries(forwards)) {
    if (f.id === "") continue;
    known.add(f.id);
    const n = byId.get(f.id);
    if (n === undefined) {
      if (f.openedAt <= requestedAt) set(key, undefined);
      continue;
    }
    if (n.connections !== f.connections || n.last_error !== f.error || n.local !== f.local) {
      set(key, { ...f, connections: n.connections, error: n.last_error, local: n.local });
    }
  }
  if (adopt !== null) {
    for (const n of native) {
      if (known.has(n.id)) continue;
      const key = forwardKey(n.host_id, n.remote);
      const current = out[key];
      if (current !== undefined && current.id !== "") continue;
      const remembered = adopt.memory[n.id];
      set(key, {
        id: n.id,
        hostId: n.host_id,
        remote: n.remote,
        local: n.local,
        origin: remembered?.origin ?? "auto",
        goneSince: null,
        connections: n.connections,
        error: n.last_error,
        sessionId: remembered?.sessionId ?? null,
        openedAt: adopt.now,
      });
    }
  }
  return out;
}

/** What the window remembers of its forwards, read from session storage. */
export function decodeWindowMemory(value: unknown): WindowMemory {
  const out: WindowMemory = {};
  if (!isObject(value)) return out;
  for (const [id, entry] of Object.entries(value)) {
    if (!isObject(entry) || (entry.origin !== "auto" && entry.origin !== "manual")) continue;
    out[id] = { origin: entry.origin, sessionId: typeof entry.sessionId === "string" ? entry.sessionId : null };
  }
  return out;
}

export function windowMemoryOf(forwards: Record<string, Forward>): WindowMemory {
  const out: WindowMemory = {};
  for (const f of Object.values(forwards)) if (f.id !== "") out[f.id] = { origin: f.origin, sessionId: f.sessionId };
  return out;
}

// Rows of the Ports section.

export type RowForward = {
  id: string;
  local: number;
  origin: "auto" | "manual";
  state: "error" | "waiting" | "active";
  error: string | null;
  connections: number;
  swappable: boolean;
  shadowedBy: PortHolder | null;
  blockedBy: PortHolder | null;
};

export type PortRow = {
  hostId: string;
  remote: number;
  info: ListedPort | null;
  stopped: boolean;
  sessionId: string | null;
  forward: RowForward | null;
};

function rowForward(state: PortsState, f: Forward): RowForward {
  const hasId = f.id !== "";
  return {
    id: f.id,
    local: f.local,
    origin: f.origin,
    state: !hasId || f.error !== null ? "error" : f.goneSince !== null ? "waiting" : "active",
    error: f.error,
    connections: f.connections,
    swappable: hasId && f.local !== f.remote && Object.values(state.forwards).some((o) => o.id !== "" && o.local === f.remote),
    shadowedBy: hasId ? (state.holders[f.local] ?? null) : null,
    blockedBy: !hasId || f.local !== f.remote ? (state.holders[f.remote] ?? null) : null,
  };
}

/** One row per listed port (the machine's ignored ones only when forwarded) and per unlisted forward. */
export function rowsOf(state: PortsState, hostId: string): PortRow[] {
  const rows: PortRow[] = [];
  const listed = new Set<number>();
  const marks = state.stopped[hostId] ?? {};
  for (const info of state.hosts[hostId]?.ports ?? []) {
    listed.add(info.port);
    const f = state.forwards[forwardKey(hostId, info.port)];
    if (info.ignored && f === undefined) continue;
    rows.push({
      hostId,
      remote: info.port,
      info,
      stopped: info.port in marks,
      sessionId: info.session_id ?? f?.sessionId ?? null,
      forward: f === undefined ? null : rowForward(state, f),
    });
  }
  for (const f of Object.values(state.forwards)) {
    if (f.hostId !== hostId || listed.has(f.remote)) continue;
    rows.push({ hostId, remote: f.remote, info: null, stopped: f.remote in marks, sessionId: f.sessionId, forward: rowForward(state, f) });
  }
  return rows.sort((a, b) => a.remote - b.remote);
}

export function holderText(holder: PortHolder): string {
  return `${holder.process !== "" ? holder.process : "another program"} (pid ${holder.pid})`;
}

export type Tone = "green" | "orange" | "red" | "muted";
export type RowStatus = { tone: Tone; text: string | null; tooltip: string | null };

/** The row's status; the checks run in a fixed order and the first that fits wins. */
export function rowStatus(row: PortRow, mode: Mode, userIgnored: boolean): RowStatus {
  const { info, forward: f, remote } = row;
  const direct = mode === "direct";
  if (direct && info !== null && info.reachable) return { tone: "green", text: null, tooltip: null };
  if ((direct || f === null) && info !== null && !info.reachable) {
    const addrs = info.addrs.length > 0 ? info.addrs.join(", ") : "a non-loopback address";
    return { tone: "orange", text: "unreachable", tooltip: `Bound to ${addrs} only: localhost doesn't reach it` };
  }
  if (direct) return { tone: "muted", text: "closed", tooltip: null };
  if (f !== null) {
    if (f.state === "error") {
      if (f.id === "" && f.blockedBy !== null) {
        return { tone: "red", text: "taken", tooltip: `Not forwarded: ${holderText(f.blockedBy)} holds localhost:${remote}` };
      }
      return { tone: "red", text: f.error ?? "failed", tooltip: f.error };
    }
    if (f.shadowedBy !== null) {
      return { tone: "red", text: "port shared", tooltip: `${holderText(f.shadowedBy)} also listens on localhost:${f.local}, so two servers answer there` };
    }
    if (f.state === "waiting") return { tone: "orange", text: "waiting", tooltip: "The server stopped; the forward waits for it to come back" };
    if (f.local !== remote) {
      if (f.blockedBy !== null) {
        return { tone: "red", text: "taken", tooltip: `On localhost:${f.local}, not ${remote}: ${holderText(f.blockedBy)} holds localhost:${remote}` };
      }
      return { tone: "orange", text: "taken", tooltip: `On localhost:${f.local}, not ${remote}: OAuth callbacks to :${remote} won't reach it` };
    }
    return { tone: "green", text: null, tooltip: null };
  }
  if (userIgnored) return { tone: "muted", text: "never forwarded", tooltip: "Options → Machines lists it" };
  if (row.stopped) return { tone: "muted", text: "stopped", tooltip: null };
  if (info !== null) return { tone: "muted", text: "not forwarded", tooltip: null };
  return { tone: "muted", text: "closed", tooltip: null };
}

/** The address a row opens, if any. */
export function rowUrl(row: PortRow, mode: Mode): string | null {
  if (mode === "direct") return row.info !== null && row.info.reachable ? `http://localhost:${row.remote}` : null;
  if (mode === "forward" && row.forward !== null && row.forward.id !== "") return `http://localhost:${row.forward.local}`;
  return null;
}

/** The lines of the address's tooltip. */
export function addressDetails(row: PortRow, mode: Mode): string[] {
  const lines: string[] = [];
  if (mode === "forward") lines.push(`:${row.remote} is the port on the machine`);
  const info = row.info;
  if (info !== null) {
    const parts = [...new Set([info.process, info.command].filter((p) => p !== ""))];
    if (parts.length > 0) lines.push(parts.join(" · "));
    if (info.cwd !== "") lines.push(info.cwd);
  }
  if (row.forward !== null) {
    if (row.forward.origin === "manual") lines.push("forwarded by hand");
    const n = row.forward.connections;
    lines.push(n === 1 ? "1 connection" : `${n} connections`);
  }
  return lines;
}

/** A port number typed by the user: one to five digits, 1 to 65535. */
export function parsePort(input: string): number | null {
  const t = input.trim();
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}
