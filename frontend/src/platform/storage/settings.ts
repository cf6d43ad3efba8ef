// The user's settings, kept under gw.settings. Each field is checked on its own when read, so one
// damaged or foreign field falls back to its default without taking the others with it.

import { isPhoneOrTablet } from "../bridge/platform";
import type { EditorId } from "../bridge/types";
import type { Appearance } from "../theme/theme";
import { persistedStore } from "./persisted";
import { isPlainObject } from "./storage";

export type StatusBarAgents = { order: string[]; hidden: string[] };

export type Settings = {
  sendOnEnter: boolean;
  compactByDefault: boolean;
  appearance: Appearance;
  notificationsEnabled: boolean;
  notificationSound: boolean;
  slackNotify: boolean;
  loadRemoteImages: boolean;
  editor: EditorId | null;
  statusBarAgents: StatusBarAgents;
};

export const SETTINGS_KEY = "gw.settings";

export function defaultSettings(phoneOrTablet: boolean = isPhoneOrTablet): Settings {
  return {
    sendOnEnter: !phoneOrTablet,
    compactByDefault: false,
    appearance: "system",
    notificationsEnabled: false,
    notificationSound: true,
    slackNotify: false,
    loadRemoteImages: false,
    editor: null,
    statusBarAgents: { order: [], hidden: [] },
  };
}

const APPEARANCES: readonly string[] = ["system", "light", "dark"];
const EDITORS: readonly unknown[] = [null, "vscode", "cursor", "windsurf", "zed"];

const isTextList = (value: unknown): value is string[] => Array.isArray(value) && value.every((v) => typeof v === "string");

/** The fields of a stored value that pass their checks; unknown fields are left out. */
export function readSettings(value: unknown): Partial<Settings> {
  if (!isPlainObject(value)) return {};
  const out: Partial<Settings> = {};
  for (const key of ["sendOnEnter", "compactByDefault", "notificationsEnabled", "notificationSound", "slackNotify", "loadRemoteImages"] as const) {
    if (typeof value[key] === "boolean") out[key] = value[key];
  }
  if (typeof value.appearance === "string" && APPEARANCES.includes(value.appearance)) {
    out.appearance = value.appearance as Appearance;
  }
  if (EDITORS.includes(value.editor)) out.editor = value.editor as EditorId | null;
  const agents = value.statusBarAgents;
  if (isPlainObject(agents) && isTextList(agents.order) && isTextList(agents.hidden)) {
    out.statusBarAgents = { order: [...agents.order], hidden: [...agents.hidden] };
  }
  return out;
}

function bare(state: Settings): Settings {
  return {
    sendOnEnter: state.sendOnEnter,
    compactByDefault: state.compactByDefault,
    appearance: state.appearance,
    notificationsEnabled: state.notificationsEnabled,
    notificationSound: state.notificationSound,
    slackNotify: state.slackNotify,
    loadRemoteImages: state.loadRemoteImages,
    editor: state.editor,
    statusBarAgents: state.statusBarAgents,
  };
}

export type SettingsActions = {
  update(partial: Partial<Settings>): void;
  reset(): void;
};

export const settingsStore = persistedStore<Settings, SettingsActions, Settings>(
  SETTINGS_KEY,
  defaultSettings(),
  (set) => ({
    update: (partial) => set(partial),
    reset: () => set(defaultSettings()),
  }),
  { toBare: bare, fromBare: readSettings },
);
