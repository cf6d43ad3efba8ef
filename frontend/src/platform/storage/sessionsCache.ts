// The last known session list of every machine, so the sidebar can show chats at once after a
// start while the machines answer. Lists change often and are large, so writes are rare: at most one
// every 30 s, and only when something a person would see has changed.

import { agentIcons, registerAgentIcons, sessionsWithIcons } from "../gateway/icons";
import type { SessionRecord } from "../gateway/types";
import { isPlainObject, onPageLeave, readJson, removeKey, writeJson } from "./storage";

export const SESSIONS_CACHE_KEY = "hgw.cache.sessions.v2";
const LEGACY_KEY = "hgw.cache.sessions.v1";
const WRITE_EVERY_MS = 30_000;

export type CachedSessions = { fetchedAtMs: number; sessions: SessionRecord[] };
type StoredHost = CachedSessions & { icons: Record<string, { icon_light: string | null; icon_dark: string | null }> };

let cache: Map<string, CachedSessions> | null = null;
const signatures = new Map<string, string>();
let dirty = false;
let lastWriteAt = -Infinity;
let timer: ReturnType<typeof setTimeout> | null = null;
let leaveHooked = false;

const iconText = (value: unknown) => (typeof value === "string" ? value : null);

function isSession(value: unknown): value is SessionRecord {
  if (!isPlainObject(value)) return false;
  const agent = value.agent_info;
  return (
    typeof value.id === "string" &&
    typeof value.workspace_path === "string" &&
    isPlainObject(agent) &&
    typeof agent.id === "string" &&
    typeof value.created_at_ms === "number"
  );
}

function load(): Map<string, CachedSessions> {
  if (cache !== null) return cache;
  cache = new Map();
  removeKey(LEGACY_KEY);
  const stored = readJson(SESSIONS_CACHE_KEY);
  if (!isPlainObject(stored)) return cache;
  for (const [host, entry] of Object.entries(stored)) {
    if (!isPlainObject(entry) || !Array.isArray(entry.sessions)) continue;
    if (isPlainObject(entry.icons)) {
      const agents = Object.entries(entry.icons)
        .filter(([, pair]) => isPlainObject(pair))
        .map(([id, pair]) => {
          const icons = pair as Record<string, unknown>;
          return { id, icon_light: iconText(icons.icon_light), icon_dark: iconText(icons.icon_dark) };
        });
      registerAgentIcons(host, agents);
    }
    const fetchedAtMs = typeof entry.fetchedAtMs === "number" && Number.isFinite(entry.fetchedAtMs) ? entry.fetchedAtMs : 0;
    cache.set(host, { fetchedAtMs, sessions: sessionsWithIcons(host, entry.sessions.filter(isSession)) });
  }
  return cache;
}

/** The host's last known list, or undefined. */
export function cachedSessions(host: string): CachedSessions | undefined {
  return load().get(host);
}

const SIGNATURE_FIELDS = [
  "id",
  "last_seq",
  "state",
  "title",
  "hidden_at",
  "pinned_at",
  "workspace_label",
  "workspace_hidden_at",
  "last_seen_seq",
  "pending_approvals",
  "archived",
] as const;

/** What of a list a person would see; a list whose signature did not change is not written. */
export function sessionsSignature(sessions: readonly SessionRecord[]): string {
  return sessions
    .map((s) => {
      const fields = SIGNATURE_FIELDS.map((key) => (s[key] == null ? "" : String(s[key])));
      fields.push(s.agent_info?.id ?? "");
      return `${fields.join("\u0001")}\u0002`;
    })
    .join("");
}

function storedForm(): Record<string, StoredHost> {
  const out: Record<string, StoredHost> = {};
  for (const [host, entry] of load()) {
    const icons: StoredHost["icons"] = {};
    const sessions = entry.sessions.map((session) => {
      const agent = session.agent_info;
      if (!isPlainObject(agent)) return session;
      if (!(agent.id in icons)) {
        const pair = agentIcons(host, agent.id) ?? { icon_light: iconText(agent.icon_light), icon_dark: iconText(agent.icon_dark) };
        if (pair.icon_light !== null || pair.icon_dark !== null) icons[agent.id] = pair;
      }
      return { ...session, agent_info: { ...agent, icon_light: null, icon_dark: null } };
    });
    out[host] = { fetchedAtMs: entry.fetchedAtMs, sessions, icons };
  }
  return out;
}

function writeNow(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  if (!dirty) return;
  dirty = false;
  lastWriteAt = Date.now();
  writeJson(SESSIONS_CACHE_KEY, storedForm());
}

function scheduleWrite(): void {
  if (!leaveHooked) {
    leaveHooked = true;
    onPageLeave(writeNow);
  }
  if (timer !== null) return;
  timer = setTimeout(writeNow, Math.max(0, lastWriteAt + WRITE_EVERY_MS - Date.now()));
}

/** Records the host's list as fetched now; written later, and only when it changed. */
export function saveSessions(host: string, sessions: SessionRecord[]): void {
  load().set(host, { fetchedAtMs: Date.now(), sessions });
  const signature = sessionsSignature(sessions);
  if (signatures.get(host) === signature) return;
  signatures.set(host, signature);
  dirty = true;
  scheduleWrite();
}

/** Forgets the hosts not in `hostIds`; writes at once when any was forgotten. */
export function pruneSessionsCache(hostIds: readonly string[]): void {
  const keep = new Set(hostIds);
  let removed = false;
  for (const host of [...load().keys()]) {
    if (keep.has(host)) continue;
    load().delete(host);
    signatures.delete(host);
    removed = true;
  }
  if (!removed) return;
  dirty = true;
  writeNow();
}
