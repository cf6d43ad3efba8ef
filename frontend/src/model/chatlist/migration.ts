// The one-time move of viewer state that older pages kept in the browser (chat and project
// names, archive marks, pins, seen positions) to the machines, which keep it now. It runs after
// every change of the chat rows until it has completed once; keys of a machine that has not
// answered yet keep it pending, and what a machine already matches is not sent again.

import type { QueryClient } from "@tanstack/react-query";
import { isMethodNotFound } from "../../platform/bridge/errors";
import { colonKey, conversationKey, projectKey, splitConversationKey } from "../../platform/gateway/keys";
import { gwRequest } from "../../platform/gateway/request";
import type { ChatRow } from "./rows";
import { isPlainObject, readJson, readRaw, removeKey, writeJson } from "../../platform/storage/storage";

export const MIGRATED_KEY = "hgw.migrated.toDaemon.v1";
export const LEGACY_KEYS = {
  chatNames: "hgw.chat-names.v1",
  projectNames: "hgw.project-names.v1",
  archive: "hgw.archive.v1",
  pins: "hgw.pins.v1",
  lastSeen: "hgw.fleet.lastSeen.v1",
} as const;

type Kind = "chat name" | "project name" | "archived chat" | "archived project" | "pinned chat" | "last-seen cursor";
type Push = { kind: Kind; hostId: string; method: string; params: Record<string, unknown> };

const objectAt = (key: string): Record<string, unknown> => {
  const value = readJson(key);
  return isPlainObject(value) ? value : {};
};

const names = (key: string): Array<[string, string]> =>
  Object.entries(objectAt(key)).flatMap(([k, v]) => (typeof v === "string" && v.trim() !== "" ? [[k, v.trim()] as [string, string]] : []));

function times(value: unknown, field: string): Array<[string, number]> {
  if (!isPlainObject(value)) return [];
  return Object.entries(value).flatMap(([k, v]) => {
    const at = isPlainObject(v) ? v[field] : undefined;
    return typeof at === "number" && Number.isFinite(at) ? [[k, at] as [string, number]] : [];
  });
}

/** The pushes the stored legacy state still asks for, and whether any key waits for a machine. */
export function planMigration(hostIds: readonly string[], rows: readonly ChatRow[]): { pushes: Push[]; pending: boolean } {
  const registered = new Set(hostIds);
  const listed = rows.filter((r) => r.pending !== true);
  const answered = new Set(listed.map((r) => r.hostId));
  const byConversation = new Map(listed.map((r) => [conversationKey(r), r]));
  const byColon = new Map(listed.map((r) => [colonKey(r.hostId, r.sessionId), r]));
  const byProject = new Map<string, ChatRow>();
  for (const row of listed) {
    const key = projectKey(row.hostId, row.workspacePath);
    if (!byProject.has(key)) byProject.set(key, row);
  }
  const pushes: Push[] = [];
  let pending = false;

  // A chat key: its row, or undefined when it is to be dropped (or waits, which sets `pending`).
  const chatOf = (key: string): ChatRow | undefined => {
    const { hostId } = splitConversationKey(key);
    if (!registered.has(hostId)) return undefined;
    const row = byConversation.get(key);
    if (row === undefined && !answered.has(hostId)) pending = true;
    return row;
  };
  // A project key: [folder, its first row] for a registered machine; null when dropped or waiting.
  const projectOf = (key: string): { hostId: string; path: string; row: ChatRow | undefined } | null => {
    const { hostId, sessionId: path } = splitConversationKey(key);
    if (!registered.has(hostId)) return null;
    const row = byProject.get(key);
    if (row === undefined && !answered.has(hostId)) {
      pending = true;
      return null;
    }
    return { hostId, path: row?.workspacePath ?? path, row };
  };

  for (const [key, name] of names(LEGACY_KEYS.chatNames)) {
    const row = chatOf(key);
    if (row !== undefined && row.title !== name) {
      pushes.push({ kind: "chat name", hostId: row.hostId, method: "session.set_title", params: { session_id: row.sessionId, title: name } });
    }
  }
  for (const [key, label] of names(LEGACY_KEYS.projectNames)) {
    const project = projectOf(key);
    if (project !== null && project.row?.workspaceLabel !== label) {
      pushes.push({ kind: "project name", hostId: project.hostId, method: "workspace.set_label", params: { path: project.path, label } });
    }
  }
  const archive = readJson(LEGACY_KEYS.archive);
  const archiveFields = isPlainObject(archive) ? archive : {};
  for (const [key, at] of times(archiveFields.sessions, "archivedAtMs")) {
    const row = chatOf(key);
    if (row !== undefined && row.hiddenAtMs === null) {
      pushes.push({
        kind: "archived chat",
        hostId: row.hostId,
        method: "session.set_hidden",
        params: { session_id: row.sessionId, hidden: true, hidden_at: at },
      });
    }
  }
  for (const [key, at] of times(archiveFields.projects, "archivedAtMs")) {
    const project = projectOf(key);
    if (project !== null && (project.row === undefined || project.row.workspaceHiddenAtMs === null)) {
      pushes.push({
        kind: "archived project",
        hostId: project.hostId,
        method: "workspace.set_hidden",
        params: { path: project.path, hidden: true, hidden_at: at },
      });
    }
  }
  const pins = readJson(LEGACY_KEYS.pins);
  for (const [key] of times(isPlainObject(pins) ? pins.sessions : undefined, "pinnedAtMs")) {
    const row = chatOf(key);
    if (row !== undefined && row.pinnedAtMs === null) {
      pushes.push({ kind: "pinned chat", hostId: row.hostId, method: "session.set_pinned", params: { session_id: row.sessionId, pinned: true } });
    }
  }
  // Seen positions are matched by listed chats only; they never keep the migration waiting.
  for (const [key, seq] of Object.entries(objectAt(LEGACY_KEYS.lastSeen))) {
    const row = byColon.get(key);
    if (row !== undefined && registered.has(row.hostId) && typeof seq === "number" && seq > 0) {
      pushes.push({ kind: "last-seen cursor", hostId: row.hostId, method: "session.set_last_seen", params: { session_id: row.sessionId, seq } });
    }
  }
  return { pushes, pending };
}

function markComplete(): void {
  writeJson(MIGRATED_KEY, true);
  for (const key of Object.values(LEGACY_KEYS)) removeKey(key);
}

let running = false;
// Gateways that refused a push in this page's life: they are not asked again until the next
// launch, however often the rows change while another machine has not listed its chats.
const refusedHosts = new Set<string>();
// Pushes a gateway has answered in this page's life, taken or refused as unknown. A seen position
// never shows in the rows, and an unknown method never will, so without this each change of the
// rows while a machine keeps the migration waiting would send them all again.
const answered = new Set<string>();
const pushKey = (p: Push) => JSON.stringify([p.hostId, p.method, p.params]);

/** One try of the migration; resolves when the try is over. */
export async function migrateViewerState(client: QueryClient, hostIds: readonly string[], rows: readonly ChatRow[]): Promise<void> {
  if (running || readRaw(MIGRATED_KEY) === "true" || hostIds.length === 0) return;
  const plan = planMigration(hostIds, rows);
  const pushes = plan.pushes.filter((p) => !refusedHosts.has(p.hostId) && !answered.has(pushKey(p)));
  // What a refusing gateway still holds keeps the migration open for the next launch.
  const pending = plan.pending || plan.pushes.some((p) => refusedHosts.has(p.hostId));
  if (pushes.length === 0) {
    if (!pending) markComplete();
    return;
  }
  running = true;
  let refused = false;
  const touched = new Set<string>();
  try {
    for (const push of pushes) {
      if (refusedHosts.has(push.hostId)) {
        refused = true;
        continue;
      }
      touched.add(push.hostId);
      try {
        await gwRequest(push.hostId, push.method, push.params);
        answered.add(pushKey(push));
      } catch (error) {
        // A gateway without the method will never take the push: there is nothing left to move
        // for it, and asking again on every change would only repeat the refusal.
        if (isMethodNotFound(error)) {
          answered.add(pushKey(push));
          continue;
        }
        refused = true;
        refusedHosts.add(push.hostId);
        console.warn(`viewer-state migration: ${push.kind} refused`, error);
      }
    }
    for (const hostId of touched) void client.invalidateQueries({ queryKey: ["sessions", hostId] });
    if (!refused && !pending) markComplete();
  } finally {
    running = false;
  }
}
