// The setup last used to start a chat in each project (agent, model, effort), remembered under
// `gw.lastSetup` so that the next new chat there starts the same way.
//
//   lastSetupStore.getState().remember("local", "/srv/app", { agent: "scripted", model: null, effort: null, effortModel: null });
//   const entry = lastSetupStore.getState().byProject[projectKey("local", "/srv/app")];

import { z } from "../../shared/schema";
import { projectKey } from "../../platform/gateway/keys";
import { persistedStore } from "../../platform/storage/persisted";
import { isPlainObject } from "../../platform/storage/storage";

export const LAST_SETUP_KEY = "gw.lastSetup";
export const LAST_SETUP_LIMIT = 50;
const STORED_VERSION = 2;

export type SetupEntry = { agent: string; model: string | null; effort: string | null; effortModel: string | null; at: number };
export type Setup = Omit<SetupEntry, "at">;
type ByProject = Record<string, SetupEntry>;

const nullableText = z.string().nullable().default(null);
const storedEntry = z.object({
  agent: z.string(),
  v: z.number().default(0),
  model: nullableText,
  effort: nullableText,
  effortModel: nullableText,
  at: z.number().default(0),
});

/** An entry's setup without the time it was used. */
export const setupOf = (entry: SetupEntry | undefined): Setup | undefined =>
  entry === undefined ? undefined : { agent: entry.agent, model: entry.model, effort: entry.effort, effortModel: entry.effortModel };

/** Only the `limit` entries with the largest `at`; the same map when nothing is over. */
export function newestEntries(byProject: ByProject, limit = LAST_SETUP_LIMIT): ByProject {
  const keys = Object.keys(byProject);
  if (keys.length <= limit) return byProject;
  const kept = keys.sort((a, b) => (byProject[b]?.at ?? 0) - (byProject[a]?.at ?? 0)).slice(0, limit);
  return Object.fromEntries(kept.map((k) => [k, byProject[k] as SetupEntry]));
}

/** The map a stored value gives: bad entries dropped, entries of an older form keeping only agent and time. */
export function readStoredSetups(value: unknown): ByProject {
  const map = isPlainObject(value) ? value.byProject : undefined;
  if (!isPlainObject(map)) return {};
  const out: ByProject = {};
  for (const [key, raw] of Object.entries(map)) {
    const parsed = storedEntry.safeParse(raw);
    if (!parsed.success || parsed.data.agent === "") continue;
    const { agent, v, model, effort, effortModel, at } = parsed.data;
    out[key] = v === STORED_VERSION ? { agent, model, effort, effortModel, at } : { agent, model: null, effort: null, effortModel: null, at };
  }
  return newestEntries(out);
}

export function storedSetups(byProject: ByProject): { byProject: Record<string, SetupEntry & { v: number }> } {
  return { byProject: Object.fromEntries(Object.entries(byProject).map(([k, e]) => [k, { ...e, v: STORED_VERSION }])) };
}

export function createLastSetupStore(key = LAST_SETUP_KEY, now: () => number = Date.now) {
  return persistedStore(
    key,
    { byProject: {} as ByProject },
    (set, get) => ({
      remember(hostId: string, folder: string, setup: Setup): void {
        if (setup.agent === "") return;
        const next = { ...get().byProject, [projectKey(hostId, folder)]: { ...setup, at: now() } };
        set({ byProject: newestEntries(next) });
      },
    }),
    { toBare: (s) => storedSetups(s.byProject), fromBare: (v) => ({ byProject: readStoredSetups(v) }) },
  );
}

export const lastSetupStore = createLastSetupStore();
