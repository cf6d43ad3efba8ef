// The page's port forwarding: one poller of `port.list` per connected machine, the reconciling that
// opens and closes automatic forwards, the sync with the native forwarder, and the user's actions on
// forwards. One runtime per page (`portsRuntime`), started by the root; the Ports section reads its
// store and calls its operations.
//
//   portsRuntime.setMachines([{ host_id: "p2p:abc", name: "devbox" }]);
//   portsRuntime.setPolled([{ hostId: "p2p:abc", mode: "forward" }]);
//   await portsRuntime.forwardPort("p2p:abc", 5173);

import { portsClaim, portsClose, portsHolders, portsList, portsOpen, portsSetMachines } from "../../platform/bridge/commands";
import { errorText, FEATURE_DISABLED, isMethodNotFound } from "../../platform/bridge/errors";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import type { NetMachine, PortHolder } from "../../platform/bridge/types";
import { portList } from "../../platform/gateway/request";
import { isObject } from "../../shared/fields";
import { createStore } from "../../shared/store";
import { portSettings } from "../../platform/storage/stores";
import {
  decodeHolders,
  decodeNativeForwards,
  decodePortList,
  decodeWindowMemory,
  EMPTY_PORTS,
  forwardKey,
  holderPorts,
  mergeHolders,
  reconcileHost,
  syncForwards,
  windowMemoryOf,
  type Forward,
  type ListedPort,
  type Mode,
  type PortsState,
} from "./model";

export const MEMORY_KEY = "gw.ports.forwards.v1";
const LONG_POLL_MS = 20_000;
const FIRST_BACKOFF_MS = 1000;
// The least time from one `port.list` to the next: a gateway that answers at once, ignoring the
// wait or with a new revision each time, is asked about once a second instead of in a tight loop.
export const POLL_FLOOR_MS = 1000;
const MAX_BACKOFF_MS = 30_000;
export const RECONCILE_EVERY_MS = 5000;
export const SYNC_EVERY_MS = 2000;

export type Polled = { hostId: string; mode: Exclude<Mode, "unavailable"> };
export type AutoForwarded = { forward: Forward; port: ListedPort | null };

type Options = {
  now?: () => number;
  settings?: typeof portSettings;
  /** Whether local holders are asked about (not on phones and tablets). */
  holders?: boolean;
  session?: Pick<Storage, "getItem" | "setItem"> | null;
};

const isFeatureOff = (e: unknown) => isMethodNotFound(e) || (isObject(e) && e.code === FEATURE_DISABLED);

function sessionStore(): Pick<Storage, "getItem" | "setItem"> | null {
  try {
    return typeof window === "undefined" ? null : window.sessionStorage;
  } catch {
    return null;
  }
}

export function createPortsRuntime(options: Options = {}) {
  const now = options.now ?? Date.now;
  const settings = options.settings ?? portSettings;
  const askHolders = options.holders ?? !isPhoneOrTablet;
  const session = options.session === undefined ? sessionStore() : options.session;
  const store = createStore<PortsState>()(() => EMPTY_PORTS);

  const opening = new Set<string>();
  const autoListeners = new Set<(event: AutoForwarded) => void>();
  let machines: NetMachine[] | null = null;
  // Opening waits until the forwarder has been told its machines (the first list, then the latest).
  const first = { release: () => {} };
  let machinesSent = new Promise<void>((resolve) => (first.release = resolve));
  const forwarderHosts = () => new Set((machines ?? []).map((m) => m.host_id));

  // The window's memory of its forwards, so that a reload adopts them with their origin and chat.
  let memorySignature = "";
  const writeMemory = (state: PortsState) => {
    const memory = windowMemoryOf(state.forwards);
    const signature = JSON.stringify(Object.entries(memory).sort(([a], [b]) => (a < b ? -1 : 1)));
    if (signature === memorySignature) return;
    memorySignature = signature;
    try {
      session?.setItem(MEMORY_KEY, JSON.stringify(memory));
    } catch {
      // A window that cannot store forgets origins on reload; nothing else depends on it.
    }
  };
  const readMemory = () => {
    try {
      const raw = session?.getItem(MEMORY_KEY);
      return decodeWindowMemory(raw == null ? null : JSON.parse(raw));
    } catch {
      return {};
    }
  };
  store.subscribe(writeMemory);

  const update = (fn: (state: PortsState) => PortsState) => {
    const state = store.getState();
    const next = fn(state);
    if (next !== state) store.setState(next, true);
  };
  const setForward = (key: string, forward: Forward | undefined) =>
    update((s) => {
      if (forward === undefined && !(key in s.forwards)) return s;
      const forwards = { ...s.forwards };
      if (forward === undefined) delete forwards[key];
      else forwards[key] = forward;
      return { ...s, forwards };
    });
  const listedPort = (hostId: string, remote: number) => store.getState().hosts[hostId]?.ports?.find((p) => p.port === remote) ?? null;
  const ignoredOf = (hostId: string) => settings.getState().ignored[hostId] ?? [];

  // Reconciling.

  function reconcile(hostId: string): void {
    if (!forwarderHosts().has(hostId)) return;
    const step = reconcileHost(store.getState(), hostId, {
      now: now(),
      autoForward: settings.getState().autoForward,
      userIgnored: ignoredOf(hostId),
      opening,
    });
    update((s) => (step.forwards === s.forwards && step.stopped === s.stopped ? s : { ...s, forwards: step.forwards, stopped: step.stopped }));
    for (const id of step.close) portsClose(id).catch(() => {});
    for (const remote of step.open) void openAuto(hostId, remote);
  }
  const reconcileAll = () => {
    for (const hostId of forwarderHosts()) reconcile(hostId);
  };

  async function openAuto(hostId: string, remote: number): Promise<void> {
    const key = forwardKey(hostId, remote);
    if (opening.has(key)) return;
    opening.add(key);
    const port = listedPort(hostId, remote);
    let forward: Forward;
    try {
      await machinesSent;
      const opened = await portsOpen(hostId, remote, remote, true);
      forward = { id: opened.id, hostId, remote, local: opened.local, origin: "auto", goneSince: null, connections: 0, error: null, sessionId: port?.session_id ?? null, openedAt: now() };
    } catch (error) {
      forward = { id: "", hostId, remote, local: remote, origin: "auto", goneSince: null, connections: 0, error: errorText(error), sessionId: port?.session_id ?? null, openedAt: now() };
    }
    // The user may have taken the port meanwhile; their forward wins.
    const current = store.getState().forwards[key];
    opening.delete(key);
    if (current !== undefined && current.id !== "") {
      if (forward.id !== "") portsClose(forward.id).catch(() => {});
    } else {
      setForward(key, forward);
      if (forward.id !== "") for (const fn of [...autoListeners]) fn({ forward, port });
    }
    reconcile(hostId);
  }

  // Polling, one loop per machine and mode.

  type Poller = { mode: Polled["mode"]; stop: () => void };
  const pollers = new Map<string, Poller>();

  const setHost = (hostId: string, entry: PortsState["hosts"][string]) =>
    update((s) => ({ ...s, hosts: { ...s.hosts, [hostId]: entry } }));

  function startPoller(hostId: string, mode: Polled["mode"]): Poller {
    let stopped = false;
    let wake = () => {};
    const poller: Poller = {
      mode,
      stop: () => {
        stopped = true;
        wake();
        setHost(hostId, { mode: "unavailable", ports: null, error: null });
        reconcile(hostId);
      },
    };
    setHost(hostId, { mode, ports: store.getState().hosts[hostId]?.ports ?? null, error: null });
    // A wait that ends early when the poller stops.
    const pause = (ms: number) =>
      new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, ms);
        wake = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    void (async () => {
      let since: unknown = undefined;
      let backoff = FIRST_BACKOFF_MS;
      let errorShown = false;
      while (!stopped) {
        const asked = Date.now();
        try {
          const result = await portList(hostId, since === undefined ? {} : { since, wait_ms: LONG_POLL_MS });
          if (stopped) return;
          backoff = FIRST_BACKOFF_MS;
          const { rev, ports } = decodePortList(result);
          if (since === undefined || rev !== since || errorShown) {
            setHost(hostId, { mode, ports, error: null });
            reconcile(hostId);
          }
          errorShown = false;
          since = rev ?? undefined;
          const rest = asked + POLL_FLOOR_MS - Date.now();
          if (rest > 0) await pause(rest);
        } catch (error) {
          if (stopped) return;
          if (isFeatureOff(error)) {
            setHost(hostId, { mode: "unavailable", ports: null, error: null });
            reconcile(hostId);
            return;
          }
          setHost(hostId, { mode, ports: store.getState().hosts[hostId]?.ports ?? null, error: errorText(error) });
          errorShown = true;
          since = undefined;
          await pause(backoff);
          backoff = Math.min(backoff * 2, MAX_BACKOFF_MS);
        }
      }
    })();
    return poller;
  }

  /** The machines to poll now: pollers start, stop or restart to match. */
  function setPolled(list: readonly Polled[]): void {
    const wanted = new Map(list.map((p) => [p.hostId, p.mode]));
    for (const [hostId, poller] of [...pollers]) {
      if (wanted.get(hostId) === poller.mode) continue;
      pollers.delete(hostId);
      poller.stop();
    }
    for (const [hostId, mode] of wanted) if (!pollers.has(hostId)) pollers.set(hostId, startPoller(hostId, mode));
  }

  /** The forwarder's machine list; sent at once, and forwards of machines that left it are dropped. */
  async function setMachines(list: readonly NetMachine[]): Promise<void> {
    const before = machines === null ? new Set<string>() : forwarderHosts();
    machines = list.map((m) => ({ host_id: m.host_id, name: m.name }));
    const ids = forwarderHosts();
    // Only machines that left the list lose their forwards: ones adopted at start for a machine not
    // listed yet (an account machine still loading) stay.
    update((s) => {
      const gone = Object.entries(s.forwards).filter(([, f]) => before.has(f.hostId) && !ids.has(f.hostId));
      if (gone.length === 0) return s;
      const forwards = { ...s.forwards };
      for (const [key] of gone) delete forwards[key];
      return { ...s, forwards };
    });
    const sending = portsSetMachines(machines).then(
      () => {},
      // The forwarder keeps its previous list; opening a forward then reports its own error.
      () => {},
    );
    machinesSent = sending;
    await sending;
    first.release();
    reconcileAll();
  }

  // Sync with the native forwarder.

  let adopted = false;
  // One ask at a time: a forwarder slow to answer is not asked again on every tick meanwhile.
  let syncing: Promise<void> | null = null;
  function sync(): Promise<void> {
    syncing ??= syncOnce().finally(() => {
      syncing = null;
    });
    return syncing;
  }
  async function syncOnce(): Promise<void> {
    const requestedAt = now();
    let native;
    try {
      native = decodeNativeForwards(await portsList());
    } catch {
      return;
    }
    const adopt = adopted ? null : { memory: readMemory(), now: now() };
    adopted = true;
    update((s) => {
      const forwards = syncForwards(s.forwards, native, requestedAt, adopt);
      return forwards === s.forwards ? s : { ...s, forwards };
    });
    await refreshHolders();
  }

  async function refreshHolders(): Promise<void> {
    if (!askHolders) return;
    const ports = holderPorts(store.getState().forwards);
    let next: Record<number, PortHolder> = {};
    if (ports.length > 0) {
      try {
        next = decodeHolders(await portsHolders(ports));
      } catch {
        return;
      }
    }
    update((s) => {
      const holders = mergeHolders(s.holders, next);
      return holders === s.holders ? s : { ...s, holders };
    });
  }

  // Operations of the user.

  async function forwardPort(hostId: string, remote: number, local?: number): Promise<void> {
    const key = forwardKey(hostId, remote);
    const existing = store.getState().forwards[key];
    if (existing !== undefined && existing.id !== "") {
      if (local !== undefined && local !== existing.local) await moveForward(hostId, remote, local);
      return;
    }
    if (opening.has(key)) throw new Error(`Port ${remote} is already being forwarded.`);
    opening.add(key);
    try {
      await machinesSent;
      const opened = await portsOpen(hostId, remote, local ?? remote, local === undefined);
      const port = listedPort(hostId, remote);
      setForward(key, { id: opened.id, hostId, remote, local: opened.local, origin: "manual", goneSince: null, connections: 0, error: null, sessionId: port?.session_id ?? null, openedAt: now() });
      clearStopped(hostId, remote);
    } finally {
      opening.delete(key);
      reconcile(hostId);
    }
  }

  function clearStopped(hostId: string, remote: number) {
    update((s) => {
      const marks = s.stopped[hostId];
      if (marks === undefined || !(remote in marks)) return s;
      const nextMarks = { ...marks };
      delete nextMarks[remote];
      const stopped = { ...s.stopped };
      if (Object.keys(nextMarks).length === 0) delete stopped[hostId];
      else stopped[hostId] = nextMarks;
      return { ...s, stopped };
    });
  }

  async function stopForward(hostId: string, remote: number): Promise<void> {
    const key = forwardKey(hostId, remote);
    const port = listedPort(hostId, remote);
    const forward = store.getState().forwards[key];
    update((s) => {
      const stopped = { ...s.stopped, [hostId]: { ...s.stopped[hostId], [remote]: { pid: port?.pid ?? null, goneSince: port === null ? now() : null } } };
      const forwards = { ...s.forwards };
      delete forwards[key];
      return { ...s, stopped, forwards };
    });
    try {
      if (forward !== undefined && forward.id !== "") await portsClose(forward.id);
    } finally {
      reconcile(hostId);
    }
  }

  /** Reopens a forward that had to give up its local port; a failure stays on it as its error. */
  async function reopen(f: Forward, local: number, fallback: boolean): Promise<void> {
    const key = forwardKey(f.hostId, f.remote);
    try {
      const opened = await portsOpen(f.hostId, f.remote, local, fallback);
      setForward(key, { ...f, id: opened.id, local: opened.local, error: null, openedAt: now() });
    } catch (error) {
      setForward(key, { ...f, id: "", error: errorText(error), openedAt: now() });
    }
  }

  async function moveForward(hostId: string, remote: number, local: number): Promise<void> {
    const key = forwardKey(hostId, remote);
    const f = store.getState().forwards[key];
    if (f === undefined || f.id === "") return forwardPort(hostId, remote, local);
    if (f.local === local) return;
    const displacedEntry = Object.entries(store.getState().forwards).find(([k, o]) => k !== key && o.id !== "" && o.local === local);
    const displaced = displacedEntry?.[1];
    // Until it is reopened, the displaced port counts as being opened: a reconcile meanwhile would
    // open it a second time and leave one of the two native forwards unknown to the page.
    if (displacedEntry !== undefined) opening.add(displacedEntry[0]);
    try {
      if (displaced !== undefined) {
        setForward(displacedEntry![0], undefined);
        await portsClose(displaced.id).catch(() => {});
      }
      let opened;
      try {
        opened = await portsOpen(hostId, remote, local, false);
      } catch (error) {
        if (displaced !== undefined) await reopen(displaced, displaced.local, false);
        throw error;
      }
      const current = store.getState().forwards[key] ?? f;
      setForward(key, { ...current, id: opened.id, local: opened.local, error: null });
      portsClose(f.id).catch(() => {});
      if (displaced !== undefined) await reopen(displaced, displaced.remote, true);
    } finally {
      if (displacedEntry !== undefined) opening.delete(displacedEntry[0]);
      reconcile(hostId);
      if (displaced !== undefined && displaced.hostId !== hostId) reconcile(displaced.hostId);
    }
  }

  async function claimPort(hostId: string, remote: number, holder: PortHolder): Promise<void> {
    try {
      await portsClaim(holder.port, holder.pid);
      const key = forwardKey(hostId, remote);
      const f = store.getState().forwards[key];
      if (f === undefined) await forwardPort(hostId, remote, holder.port);
      else if (f.id !== "" && f.local !== holder.port) await moveForward(hostId, remote, holder.port);
      else if (f.id === "") {
        const opened = await portsOpen(hostId, remote, holder.port, false);
        setForward(key, { ...f, id: opened.id, local: opened.local, error: null, openedAt: now() });
        reconcile(hostId);
      }
    } finally {
      await refreshHolders();
    }
  }

  async function neverForward(hostId: string, remote: number): Promise<void> {
    settings.getState().setIgnored(hostId, [...ignoredOf(hostId), remote]);
    if (store.getState().forwards[forwardKey(hostId, remote)] !== undefined) await stopForward(hostId, remote).catch(() => {});
  }

  // The timers of the page's whole life.

  function start(): () => void {
    void sync();
    const reconcileTimer = setInterval(reconcileAll, RECONCILE_EVERY_MS);
    const syncTimer = setInterval(() => {
      if (Object.keys(store.getState().forwards).length > 0) void sync();
    }, SYNC_EVERY_MS);
    const unsubscribe = settings.subscribe(reconcileAll);
    return () => {
      clearInterval(reconcileTimer);
      clearInterval(syncTimer);
      unsubscribe();
      setPolled([]);
    };
  }

  return {
    store,
    start,
    setMachines,
    setPolled,
    reconcile,
    reconcileAll,
    sync,
    refreshHolders,
    forwardPort,
    stopForward,
    moveForward,
    claimPort,
    neverForward,
    onAutoForwarded(fn: (event: AutoForwarded) => void): () => void {
      autoListeners.add(fn);
      return () => autoListeners.delete(fn);
    },
  };
}

export type PortsRuntime = ReturnType<typeof createPortsRuntime>;

export const portsRuntime: PortsRuntime = createPortsRuntime();
export const portForwards = portsRuntime.store;
