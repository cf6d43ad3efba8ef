// Skills sync: keeps the agent skills of every connected machine the same. Each gateway lists its
// skills with a content hash and a change time, and its deletions with their times; the newest
// version of each skill is copied to the machines that lack it or hold an older one, and a deletion
// that is later than every version spreads to every machine.
//
//   await runSkillsSync(["local", "p2p:abc"], () => refetchLists());

import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { errorText, isMethodNotFound } from "../../platform/bridge/errors";
import { skillsCommit, skillsExport, skillsList, skillsRemove, skillsStage } from "../../platform/gateway/request";
import { createStore, useStore } from "../../shared/store";
import { decodeExportedSkill, decodeSkillsList, type ExportedFile, type SkillsList } from "./decode";

export type SkillVersion = { updatedAt: number; hash: string };

export type SyncStep =
  | { kind: "remove"; name: string; deletedAt: number; on: string[] }
  | { kind: "copy"; name: string; from: string; to: string[] };

/** A is newer than B when B is absent, A changed later, or at the same time A's hash sorts after B's. */
export function isNewer(a: SkillVersion, b: SkillVersion | undefined): boolean {
  if (b === undefined) return true;
  if (a.updatedAt !== b.updatedAt) return a.updatedAt > b.updatedAt;
  return a.hash > b.hash;
}

type HostLists = ReadonlyArray<readonly [string, Pick<SkillsList, "skills" | "removed">]>;

/** The steps that bring every host to the same skills; `byHost` is in the order the answers came. */
export function planSkillsSync(byHost: HostLists): SyncStep[] {
  const names = new Set<string>();
  const versions = byHost.map(([host, list]) => {
    const own = new Map<string, SkillVersion>();
    for (const skill of list.skills) {
      names.add(skill.name);
      if (!own.has(skill.name)) own.set(skill.name, { updatedAt: skill.updated_at, hash: skill.hash });
    }
    const deleted = new Map<string, number>();
    for (const record of list.removed) {
      names.add(record.name);
      deleted.set(record.name, Math.max(deleted.get(record.name) ?? 0, record.deleted_at));
    }
    return { host, own, deleted };
  });

  const steps: SyncStep[] = [];
  for (const name of [...names].sort()) {
    let newest: { host: string; version: SkillVersion } | undefined;
    let deletedAt: number | undefined;
    for (const { host, own, deleted } of versions) {
      const version = own.get(name);
      if (version !== undefined && isNewer(version, newest?.version)) newest = { host, version };
      const at = deleted.get(name);
      if (at !== undefined && (deletedAt === undefined || at > deletedAt)) deletedAt = at;
    }
    if (deletedAt !== undefined && (newest === undefined || deletedAt >= newest.version.updatedAt)) {
      const at = deletedAt;
      const on = versions.filter(({ own, deleted }) => own.has(name) || (deleted.get(name) ?? 0) < at).map((v) => v.host);
      if (on.length > 0) steps.push({ kind: "remove", name, deletedAt: at, on });
      continue;
    }
    if (newest === undefined) continue;
    const from = newest;
    const to = versions.filter(({ host, own }) => host !== from.host && isNewer(from.version, own.get(name))).map((v) => v.host);
    if (to.length > 0) steps.push({ kind: "copy", name, from: from.host, to });
  }
  return steps;
}

export const CHUNK_CHARS = 524_288;

/** The files in order, cut into chunks whose `data` texts add up to at most CHUNK_CHARS. */
export function chunkFiles<F extends { data: string }>(files: readonly F[]): F[][] {
  const chunks: F[][] = [];
  let current: F[] = [];
  let size = 0;
  for (const file of files) {
    const length = file.data.length;
    if (current.length > 0 && size + length > CHUNK_CHARS) {
      chunks.push(current);
      current = [];
      size = 0;
    }
    current.push(file);
    size += length;
  }
  if (current.length > 0) chunks.push(current);
  return chunks;
}

export type SkillsSyncState = {
  running: boolean;
  /** Host id to the last failure seen on it. */
  errors: Record<string, string>;
  /** Hosts whose gateway has no skills methods. */
  outdated: string[];
  /** Hosts that answered the last run. */
  covered: string[];
};

const IDLE: SkillsSyncState = { running: false, errors: {}, outdated: [], covered: [] };

async function carryOut(step: SyncStep, errors: Record<string, string>): Promise<void> {
  const fail = (host: string, error: unknown) => {
    errors[host] = `${step.name}: ${errorText(error)}`;
  };
  if (step.kind === "remove") {
    await Promise.all(
      step.on.map(async (host) => {
        try {
          await skillsRemove(host, step.name, step.deletedAt);
        } catch (error) {
          fail(host, error);
        }
      }),
    );
    return;
  }
  let exported;
  try {
    exported = decodeExportedSkill(await skillsExport(step.from, step.name));
  } catch (error) {
    fail(step.from, error);
    return;
  }
  const chunks: ExportedFile[][] = chunkFiles(exported.files);
  await Promise.all(
    step.to.map(async (host) => {
      try {
        for (const files of chunks) await skillsStage(host, step.name, exported.hash, files);
        await skillsCommit(host, { name: step.name, hash: exported.hash, updated_at: exported.updated_at, source: exported.source });
      } catch (error) {
        fail(host, error);
      }
    }),
  );
}

/** One run: every host's list, then the planned steps one after another. Never throws. */
async function runOnce(hosts: readonly string[], store: SkillsSyncStore): Promise<void> {
  store.setState({ running: true });
  const errors: Record<string, string> = {};
  const outdated: string[] = [];
  const answered: Array<readonly [string, SkillsList]> = [];
  await Promise.all(
    hosts.map(async (host) => {
      try {
        const list = decodeSkillsList(await skillsList(host));
        answered.push([host, list]);
      } catch (error) {
        if (isMethodNotFound(error)) outdated.push(host);
        else errors[host] = errorText(error);
      }
    }),
  );
  if (answered.length > 1) {
    for (const step of planSkillsSync(answered)) await carryOut(step, errors);
  }
  store.setState({ running: false, errors, outdated, covered: answered.map(([host]) => host) });
}

export type SkillsSyncStore = ReturnType<typeof createSkillsSyncStore>;

export function createSkillsSyncStore() {
  return createStore<SkillsSyncState>()(() => IDLE);
}

/** One run at a time; a call during a run waits and has its hosts run next (the last call wins). */
export function createSkillsSync(store: SkillsSyncStore = createSkillsSyncStore()) {
  let current: Promise<void> | null = null;
  let next: { hosts: readonly string[]; waiters: Array<{ onDone?: () => void; resolve: () => void }> } | null = null;

  const finish = (waiters: Array<{ onDone?: () => void; resolve: () => void }>) => {
    for (const { onDone, resolve } of waiters) {
      try {
        onDone?.();
      } catch (error) {
        console.warn("skills sync: a follow-up failed", error);
      }
      resolve();
    }
  };

  async function drain(hosts: readonly string[], waiters: Array<{ onDone?: () => void; resolve: () => void }>) {
    await runOnce(hosts, store);
    finish(waiters);
    while (next !== null) {
      const queued = next;
      next = null;
      await runOnce(queued.hosts, store);
      finish(queued.waiters);
    }
    current = null;
  }

  function run(hosts: readonly string[], onDone?: () => void): Promise<void> {
    return new Promise<void>((resolve) => {
      if (current !== null) {
        next = { hosts: [...hosts], waiters: [...(next?.waiters ?? []), { onDone, resolve }] };
        return;
      }
      current = drain([...hosts], [{ onDone, resolve }]);
    });
  }

  return { store, run };
}

const shared = createSkillsSync();

export const skillsSyncStore = shared.store;

/** Runs a sync over `hosts`; resolves once the runs it waited for are done and `onDone` was called. */
export function runSkillsSync(hosts: readonly string[], onDone?: () => void): Promise<void> {
  return shared.run(hosts, onDone);
}

export function useSkillsSyncState<T>(pick: (state: SkillsSyncState) => T): T {
  return useStore(skillsSyncStore, pick);
}

export const SYNC_SETTLE_MS = 1500;
export const SYNC_EVERY_MS = 300_000;

/**
 * Runs the sync over the hosts that are up: 1.5 s after the set last changed, then every five
 * minutes; after each run every skills list is marked stale. A new set restarts both timers.
 */
export function useSkillsSync(upHosts: readonly string[], sync: (hosts: readonly string[], onDone?: () => void) => Promise<void> = runSkillsSync): void {
  const client = useQueryClient();
  const key = [...upHosts].sort().join("\n");
  useEffect(() => {
    if (key === "") return;
    const hosts = key.split("\n");
    let live = true;
    let every: ReturnType<typeof setInterval> | undefined;
    const once = () => {
      void sync(hosts, () => {
        if (live) void client.invalidateQueries({ queryKey: ["skills.list"] });
      });
    };
    const first = setTimeout(() => {
      once();
      every = setInterval(once, SYNC_EVERY_MS);
    }, SYNC_SETTLE_MS);
    return () => {
      live = false;
      clearTimeout(first);
      if (every !== undefined) clearInterval(every);
    };
  }, [key, client, sync]);
}
