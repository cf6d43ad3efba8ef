// The small persisted interface stores: first-run and account flags, the sidebar and side panel
// flags, port-forward settings, and the sizes of the resizable columns.

import { isPhoneOrTablet } from "../bridge/platform";
import { createStore } from "../../shared/store";
import { persistedStore } from "./persisted";
import { isPlainObject, readJson, readRaw, writeJson, writeRaw } from "./storage";

const booleanField =
  <K extends string>(key: K) =>
  (value: unknown): Partial<Record<K, boolean>> =>
    typeof value === "boolean" ? ({ [key]: value } as Record<K, boolean>) : {};

export const onboardedStore = persistedStore(
  "gw.onboarded",
  { onboarded: false },
  (set) => ({ markOnboarded: () => set({ onboarded: true }) }),
  { toBare: (s) => s.onboarded, fromBare: booleanField("onboarded") },
);

export const accountMachineOpenedStore = persistedStore(
  "gw.accountMachineOpened",
  { opened: false },
  (set) => ({ setOpened: (opened: boolean) => set({ opened }) }),
  { toBare: (s) => s.opened, fromBare: booleanField("opened") },
);

/** Forgets that an account machine was opened (the account was signed out). */
export function clearAccountMachineOpened(): void {
  accountMachineOpenedStore.setState({ opened: false });
  accountMachineOpenedStore.storage.remove();
}

// The two open/closed flags are stored as the texts "true" and "false", and written only where the
// store says so: closing the sidebar on a narrow screen must not change what a reload shows.

type Flag = { open: boolean; toggle(): void; close(): void };

export function createSidebarStore(phoneOrTablet: boolean = isPhoneOrTablet) {
  const key = "gw.sidebarOpen";
  const stored = readRaw(key) ?? (phoneOrTablet ? "false" : "true");
  return createStore<Flag>()((set, get) => ({
    open: stored === "true",
    toggle: () => {
      const open = !get().open;
      writeRaw(key, String(open));
      set({ open });
    },
    close: () => set({ open: false }),
  }));
}

export const sidebarStore = createSidebarStore();

export function createSidePanelOverlayStore() {
  const key = "gw.sidePanelOverlayOpen";
  return createStore<Flag>()((set, get) => ({
    open: readRaw(key) === "true",
    toggle: () => {
      const open = !get().open;
      writeRaw(key, String(open));
      set({ open });
    },
    close: () => {
      if (!get().open) return;
      writeRaw(key, "false");
      set({ open: false });
    },
  }));
}

export const sidePanelOverlayStore = createSidePanelOverlayStore();

// Port-forward settings.

/** Whole port numbers from 1 to 65535, without duplicates, ascending. */
export function cleanPorts(value: unknown): number[] {
  if (!Array.isArray(value)) return [];
  const ports = value.filter((p): p is number => Number.isInteger(p) && p >= 1 && p <= 65535);
  return [...new Set(ports)].sort((a, b) => a - b);
}

function cleanIgnored(value: unknown): Record<string, number[]> {
  if (!isPlainObject(value)) return {};
  const out: Record<string, number[]> = {};
  for (const [host, ports] of Object.entries(value)) {
    const clean = cleanPorts(ports);
    if (clean.length > 0) out[host] = clean;
  }
  return out;
}

type PortSettings = { autoForward: boolean; ignored: Record<string, number[]> };

export const portSettings = persistedStore(
  "gw.ports",
  { autoForward: true, ignored: {} } as PortSettings,
  (set, get) => ({
    setAutoForward: (autoForward: boolean) => set({ autoForward }),
    setIgnored: (host: string, ports: readonly number[]) => {
      const ignored = { ...get().ignored };
      const clean = cleanPorts(ports);
      if (clean.length > 0) ignored[host] = clean;
      else delete ignored[host];
      set({ ignored });
    },
  }),
  {
    toBare: (s): PortSettings => ({ autoForward: s.autoForward, ignored: s.ignored }),
    fromBare: (value) => {
      if (!isPlainObject(value)) return {};
      const out: Partial<PortSettings> = { ignored: cleanIgnored(value.ignored) };
      if (typeof value.autoForward === "boolean") out.autoForward = value.autoForward;
      return out;
    },
  },
);

// Sizes: set on every pointer move of a drag, written only when the drag ends.

export type Bounds = { min: number; max: number; initial: number };
type Size = {
  width: number;
  bounds: Bounds;
  setWidth(value: number): void;
  save(): void;
  reset(): void;
};

export function createSizeStore(key: string, bounds: Bounds) {
  const clamp = (value: number) => Math.round(Math.min(bounds.max, Math.max(bounds.min, value)));
  const stored = readJson(key);
  return createStore<Size>()((set, get) => ({
    width: typeof stored === "number" && Number.isFinite(stored) ? clamp(stored) : bounds.initial,
    bounds,
    setWidth: (value) => {
      if (Number.isFinite(value)) set({ width: clamp(value) });
    },
    save: () => writeJson(key, get().width),
    reset: () => {
      set({ width: bounds.initial });
      writeJson(key, bounds.initial);
    },
  }));
}

export const sidebarWidthStore = createSizeStore("gw.sidebarWidth", { min: 200, max: 480, initial: 248 });
export const sidePanelWidthStore = createSizeStore("gw.sidePanelWidth", { min: 260, max: 900, initial: 280 });
export const chatTerminalHeightStore = createSizeStore("gw.chatTerminalHeight", { min: 120, max: 2000, initial: 280 });
