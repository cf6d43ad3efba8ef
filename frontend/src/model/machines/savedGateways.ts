// The machines the user paired on this page (saved gateways), kept under gw.gateways, and the
// pairing strings still to be handed to the native side's pairing store. Older pages kept the
// pairing strings in gw.gateways itself; they are read from there once and written back until the
// hand-over succeeded, so nothing is lost on the way.
//
//   await addSavedGateway(check.gateway, check.pairing);
//   const undo = removeSavedGatewayUndoably("p2p:abc", 6500);

import { gwConnectP2p, hostForget, pairingSave } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import type { InvokeOptions } from "../../platform/bridge/ipc";
import { forgetConnection } from "../../platform/connection/store";
import { useStore } from "../../shared/store";
import { trackEvent } from "../../platform/telemetry/analytics";
import { toastError } from "../../platform/toast";
import { persistedStore } from "../../platform/storage/persisted";
import { isPlainObject, writeJson } from "../../platform/storage/storage";
import { parsePairing, type SavedGateway } from "./pairing";

export type { SavedGateway };

export const GATEWAYS_KEY = "gw.gateways";

/** Host id → pairing string, for pairings not yet in the native side's store. */
const pendingPairings = new Map<string, string>();

type Stored = SavedGateway & { pairing?: string };

/** The valid entries of a stored value; their pairing strings go into the pending map. */
function readStored(value: unknown): SavedGateway[] {
  if (!Array.isArray(value)) return [];
  const out: SavedGateway[] = [];
  for (const element of value) {
    if (!isPlainObject(element)) continue;
    const { id, label, addr, pairedAt, pairing, dnsName } = element;
    if (typeof id !== "string" || typeof label !== "string" || typeof addr !== "string") continue;
    if (pairedAt !== undefined && typeof pairedAt !== "number") continue;
    if (pairing !== undefined && typeof pairing !== "string") continue;
    if (dnsName !== undefined && typeof dnsName !== "string") continue;
    if (pairing === undefined ? !id.startsWith("p2p:") : parsePairing(pairing) === undefined) continue;
    if (pairing !== undefined) pendingPairings.set(id, pairing.trim());
    const gateway: SavedGateway = { id, label: dnsName ?? label, addr };
    if (pairedAt !== undefined) gateway.pairedAt = pairedAt;
    out.push(gateway);
  }
  return out;
}

function storedForm(gateways: readonly SavedGateway[]): Stored[] {
  return gateways.map((gateway) => {
    const pairing = pendingPairings.get(gateway.id);
    return pairing === undefined ? gateway : { ...gateway, pairing };
  });
}

type SavedState = { gateways: SavedGateway[] };
type SavedActions = {
  add(gateway: SavedGateway): void;
  remove(id: string): void;
  setLabel(id: string, label: string): void;
};

export const savedGatewaysStore = persistedStore<SavedState, SavedActions, Stored[]>(
  GATEWAYS_KEY,
  { gateways: [] },
  (set, get) => ({
    add: (gateway) => {
      const gateways = get().gateways;
      const at = gateways.findIndex((g) => g.id === gateway.id);
      if (at < 0) {
        set({ gateways: [...gateways, gateway] });
        return;
      }
      // Pairing an already saved machine again keeps the name the user gave it.
      const next = gateways.slice();
      next[at] = { ...gateway, label: (gateways[at] as SavedGateway).label };
      set({ gateways: next });
    },
    remove: (id) => {
      const gateways = get().gateways;
      if (gateways.some((g) => g.id === id)) set({ gateways: gateways.filter((g) => g.id !== id) });
    },
    setLabel: (id, label) => set({ gateways: get().gateways.map((g) => (g.id === id ? { ...g, label } : g)) }),
  }),
  { toBare: (s) => storedForm(s.gateways), fromBare: (value) => ({ gateways: readStored(value) }) },
);

export function useSavedGateways(): SavedGateway[] {
  return useStore(savedGatewaysStore, (s) => s.gateways);
}

export function savedGateways(): SavedGateway[] {
  return savedGatewaysStore.getState().gateways;
}

export function hasPendingPairing(id: string): boolean {
  return pendingPairings.has(id);
}

let flushing: Promise<void> | null = null;

/**
 * Hands every pending pairing to the native side, one after another; at most one run at a time
 * (a second call gets the running one). A failure stops the run and keeps the rest pending.
 */
export function flushPendingPairings(): Promise<void> {
  if (flushing !== null) return flushing;
  const run = async () => {
    if (pendingPairings.size === 0) return;
    try {
      for (const [hostId, pairing] of [...pendingPairings]) {
        await pairingSave(hostId, pairing);
        pendingPairings.delete(hostId);
      }
    } finally {
      // What was handed over leaves gw.gateways; what is still pending stays in it.
      writeJson(GATEWAYS_KEY, storedForm(savedGateways()));
    }
  };
  flushing = run().finally(() => {
    flushing = null;
  });
  return flushing;
}

export async function connectPeerHost(hostId: string): Promise<void> {
  await flushPendingPairings();
  await gwConnectP2p(hostId);
}

/** Saves a paired machine; with a pairing string the native side stores it first. */
export async function addSavedGateway(gateway: SavedGateway, pairing?: string): Promise<void> {
  if (pairing !== undefined) await pairingSave(gateway.id, pairing);
  savedGatewaysStore.getState().add({ ...gateway, pairedAt: Date.now() });
  // Without a pairing string the machine was installed over SSH.
  trackEvent({ name: "machine_added", kind: pairing !== undefined ? "pairing" : "ssh" });
}

/**
 * Forgets the machine on the native side, then here. A refusal keeps it listed (its token is still
 * on disk) and rejects with the native side's error.
 */
export async function removeSavedGateway(id: string, options?: InvokeOptions): Promise<void> {
  await forgetMachine(id, savedGateways().find((g) => g.id === id), options);
}

async function forgetMachine(id: string, entry: SavedGateway | undefined, options?: InvokeOptions): Promise<void> {
  const pairing = pendingPairings.get(id);
  pendingPairings.delete(id);
  savedGatewaysStore.getState().remove(id);
  try {
    await hostForget(id, options);
  } catch (error) {
    if (pairing !== undefined) pendingPairings.set(id, pairing);
    if (entry !== undefined) savedGatewaysStore.getState().add(entry);
    throw error;
  }
  forgetConnection(id);
}

/** A removal that ran after its Undo time: a refusal puts the machine back and says why. */
function forgetLater(id: string, entry: SavedGateway | undefined, options?: InvokeOptions): void {
  forgetMachine(id, entry, options).catch((error: unknown) => {
    toastError(`Couldn’t remove ${entry?.label ?? id}: ${errorText(error)}`);
  });
}

// Removals waiting for their Undo time to pass.
const pendingRemovals = new Map<string, { timer: ReturnType<typeof setTimeout>; entry: SavedGateway }>();
let pageHideHooked = false;

// A page that goes away before the Undo time is over still forgets the machine on the native
// side; otherwise a reload would drop the entry from the list while the native side keeps
// dialling it. The request is sent so that it outlives the page.
function finishPendingRemovals(): void {
  for (const [id, { timer, entry }] of [...pendingRemovals]) {
    clearTimeout(timer);
    pendingRemovals.delete(id);
    forgetLater(id, entry, { keepalive: true });
  }
}

/**
 * Takes the machine off the list now and forgets it after `delayMs`; the returned function
 * cancels that and puts it back. Nothing is returned (and the removal is done at once) when the
 * machine is not saved.
 */
export function removeSavedGatewayUndoably(id: string, delayMs: number): (() => void) | undefined {
  const entry = savedGateways().find((g) => g.id === id);
  if (entry === undefined) {
    forgetLater(id, undefined);
    return undefined;
  }
  if (!pageHideHooked && typeof window !== "undefined") {
    pageHideHooked = true;
    window.addEventListener("pagehide", finishPendingRemovals);
  }
  const previous = pendingRemovals.get(id);
  if (previous !== undefined) clearTimeout(previous.timer);
  savedGatewaysStore.getState().remove(id);
  const timer = setTimeout(() => {
    pendingRemovals.delete(id);
    forgetLater(id, entry);
  }, delayMs);
  pendingRemovals.set(id, { timer, entry });
  return () => {
    if (pendingRemovals.get(id)?.timer !== timer) return;
    clearTimeout(timer);
    pendingRemovals.delete(id);
    savedGatewaysStore.getState().add(entry);
  };
}
