// Changes the user makes to a chat or project in the lists: shown at once, sent, and put back
// when the machine refuses (the caller shows the refusal).

import type { QueryClient } from "@tanstack/react-query";
import { sessionSetPinned, sessionSetTitle, workspaceSetLabel } from "../../platform/gateway/request";
import { editSessionsOptimistically } from "./sessions";

export const BLANK_CHAT_NAME = "a chat name can't be blank";

export async function renameChat(client: QueryClient, hostId: string, sessionId: string, name: string): Promise<void> {
  const title = name.trim();
  if (title === "") throw new Error(BLANK_CHAT_NAME);
  await editSessionsOptimistically(client, hostId, () => sessionSetTitle(hostId, { session_id: sessionId, title }), {
    match: (s) => s.id === sessionId,
    fields: { title },
  });
}

/** Renames when the name is new and not blank; the new name, or null when nothing was sent. */
export async function renameChatIfChanged(
  client: QueryClient,
  hostId: string,
  sessionId: string,
  name: string,
  current: string,
): Promise<string | null> {
  const title = name.trim();
  if (title === "" || title === current.trim()) return null;
  await renameChat(client, hostId, sessionId, title);
  return title;
}

/** Names a project (null or blank clears the name); the machine's projects are fetched again afterwards. */
export async function renameProject(client: QueryClient, hostId: string, folder: string, label: string | null): Promise<void> {
  const trimmed = label?.trim() ?? "";
  const value = trimmed === "" ? null : trimmed;
  try {
    await editSessionsOptimistically(client, hostId, () => workspaceSetLabel(hostId, { path: folder, label: value }), {
      match: (s) => s.workspace_path === folder,
      fields: { workspace_label: value },
    });
  } finally {
    void client.invalidateQueries({ queryKey: ["workspaces", hostId] });
  }
}

/** Pins an unpinned chat and unpins a pinned one; resolves to the new state. */
export async function togglePin(
  client: QueryClient,
  row: { hostId: string; sessionId: string; pinnedAtMs: number | null },
): Promise<boolean> {
  const pinned = row.pinnedAtMs === null;
  await editSessionsOptimistically(client, row.hostId, () => sessionSetPinned(row.hostId, { session_id: row.sessionId, pinned }), {
    match: (s) => s.id === row.sessionId,
    fields: { pinned_at: pinned ? Date.now() : null },
  });
  return pinned;
}
