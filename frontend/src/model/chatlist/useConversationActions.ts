// What the lists do to chats and projects: open, delete, archive (after checking the chats'
// checkouts, with Undo) and restore. Every change shows at once and is rolled back with an error
// toast when the machine refuses it; actions on an offline machine are refused up front.
//
//   const actions = useConversationActions({ fleet, hostConn, view, navigate, goNewChat });

import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useMemo, useRef, useState } from "react";
import { historyForget } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import { markChatOpened } from "../attention/opened";
import { archivedToastText, findings, type Checkout, type CheckoutFindings } from "../archive/checkouts";
import { isConnected, type ConnectionRecord } from "../../platform/connection/store";
import { conversationKey } from "../../platform/gateway/keys";
import { workspacesQuery } from "../../platform/gateway/queries";
import { sessionCheckouts, sessionDelete, sessionSetHidden, workspaceSetHidden } from "../../platform/gateway/request";
import { editSessionsOptimistically } from "./sessions";
import type { NewChatPreset, View } from "../nav/views";
import type { Fleet } from "./useFleet";
import { dismissToast, toast, toastError, type ToastId } from "../../platform/toast";
import { useLatest } from "../../shared/latest";
import { forgetTranscript } from "../transcript/cache";
import { descendants, projectLabel } from "./groups";

type ChatRef = { hostId: string; sessionId: string };

export type ArchivePrompt = {
  hostId: string;
  sessionId: string;
  unmerged: Checkout[];
  dirty: Checkout[];
  unchecked: boolean;
  /** The chats the prompt covers, the one that was open among them, and the release of their holds. */
  tree: ChatRef[];
  wasOpen: ChatRef | null;
  release: () => void;
};

export type ConversationActionsInput = {
  fleet: Fleet;
  hostConn: Readonly<Record<string, ConnectionRecord>>;
  view: View;
  navigate: (view: View) => void;
  goNewChat: (preset?: NewChatPreset) => void;
};

// The toaster shows a new toast on a later task; a dismissal sent before that would be lost and
// leave the toast up, so a toast that may be only just shown is dismissed a task later.
export const dismissShownToast = (id: ToastId) => setTimeout(() => dismissToast(id), 0);

const offlineText = (action: string) => `Can’t ${action} while its machine is offline`;
const same = (a: ChatRef, b: ChatRef) => a.hostId === b.hostId && a.sessionId === b.sessionId;

export function useConversationActions({ fleet, hostConn, view, navigate, goNewChat }: ConversationActionsInput) {
  const client = useQueryClient();
  // The queue lives in a ref (its steps have effects); the state only draws it.
  const queue = useRef<ArchivePrompt[]>([]);
  const [prompts, setPrompts] = useState<ArchivePrompt[]>([]);
  const setQueue = (next: ArchivePrompt[]) => {
    queue.current = next;
    setPrompts(next);
  };
  // What the actions read at the moment they run.
  const latest = useLatest({ fleet, hostConn, view, navigate, goNewChat });
  const deciding = useRef(new Set<string>());

  const openChat = useCallback((): ChatRef | null => {
    const v = latest.current.view;
    return v.kind === "chat" ? { hostId: v.hostId, sessionId: v.sessionId } : null;
  }, [latest]);
  const offline = useCallback(
    (hostId: string, action: string) => {
      if (isConnected(latest.current.hostConn[hostId])) return false;
      toastError(offlineText(action));
      return true;
    },
    [latest],
  );

  const openConversation = useCallback((hostId: string, sessionId: string) => {
    const row = latest.current.fleet.fleetRows.find((r) => r.hostId === hostId && r.sessionId === sessionId);
    if (row !== undefined) markChatOpened(row);
    latest.current.navigate({ kind: "chat", hostId, sessionId });
  }, [latest]);

  /** When the open chat is among `going`, opens its neighbour in the same project (or a new chat). */
  const leaveIfOpen = useCallback((going: readonly ChatRef[]) => {
    const open = openChat();
    if (open === null || !going.some((g) => same(g, open))) return;
    const order = latest.current.fleet.sidebarOrder;
    const at = order.findIndex((r) => same(r, open));
    const self = order[at];
    const fits = (r: (typeof order)[number]) =>
      self !== undefined && r.hostId === self.hostId && r.workspacePath === self.workspacePath && !going.some((g) => same(g, r));
    const target = at < 0 ? undefined : (order.slice(at + 1).find(fits) ?? order.slice(0, at).reverse().find(fits));
    if (target !== undefined) openConversation(target.hostId, target.sessionId);
    else latest.current.goNewChat();
  }, [latest, openChat, openConversation]);

  const forgetDeletedConversation = useCallback(
    (hostId: string, sessionId: string) => {
      latest.current.fleet.markDeleted(hostId, sessionId);
      // Before the open chat's screen goes: its last save on the way out finds the chat forgotten.
      forgetTranscript(hostId, sessionId).catch(() => {});
      historyForget(hostId, sessionId).catch(() => {});
      leaveIfOpen([{ hostId, sessionId }]);
    },
    [latest, leaveIfOpen],
  );

  const deleteConversation = useCallback(
    async (hostId: string, sessionId: string) => {
      await sessionDelete(hostId, { session_id: sessionId });
      toast("Chat deleted");
      forgetDeletedConversation(hostId, sessionId);
    },
    [forgetDeletedConversation],
  );

  /** Archives or restores one chat; false (with the error toast) when the machine refused. */
  const setChatArchived = useCallback(
    async (hostId: string, sessionId: string, archived: boolean): Promise<boolean> => {
      const release = latest.current.fleet.holdArchived(hostId, sessionId, archived);
      try {
        await editSessionsOptimistically(client, hostId, () => sessionSetHidden(hostId, { session_id: sessionId, hidden: archived }), {
          match: (s) => s.id === sessionId,
          fields: { hidden_at: archived ? Date.now() : null },
        });
        return true;
      } catch (error) {
        toastError(`${archived ? "Couldn’t archive: " : "Couldn’t restore: "}${errorText(error)}`);
        return false;
      } finally {
        release();
      }
    },
    [client, latest],
  );

  const reopen = useCallback(
    (chat: ChatRef | null) => {
      if (chat !== null) openConversation(chat.hostId, chat.sessionId);
    },
    [openConversation],
  );

  const archiveTree = useCallback(
    (tree: readonly ChatRef[], wasOpen: ChatRef | null) => {
      const results = Promise.all(tree.map((c) => setChatArchived(c.hostId, c.sessionId, true)));
      toast(archivedToastText(tree.length - 1), {
        label: "Undo",
        onClick: () => {
          void results.then(() => Promise.all(tree.map((c) => setChatArchived(c.hostId, c.sessionId, false)))).then(() => reopen(wasOpen));
        },
      });
      return results;
    },
    [setChatArchived, reopen],
  );

  const archiveConversation = useCallback(
    (hostId: string, sessionId: string) => {
      if (offline(hostId, "archive a chat")) return;
      const key = conversationKey({ hostId, sessionId });
      if (deciding.current.has(key)) return;
      deciding.current.add(key);
      const rows = latest.current.fleet.fleetRows;
      const below = descendants(rows, sessionId);
      const tree: ChatRef[] = [{ hostId, sessionId }, ...below.map((r) => ({ hostId: r.hostId, sessionId: r.sessionId }))];
      const open = openChat();
      const wasOpen = open !== null && tree.some((c) => same(c, open)) ? open : null;
      leaveIfOpen(tree);
      const releases = tree.map((c) => latest.current.fleet.holdArchived(c.hostId, c.sessionId, true));
      const releaseAll = () => releases.forEach((release) => release());

      type Phase = "checking" | "archived" | "undone" | "prompted";
      let phase = "checking" as Phase;
      const undo = () => {
        if (phase === "checking") {
          phase = "undone";
          releaseAll();
          reopen(wasOpen);
        } else if (phase === "archived") {
          void Promise.all(tree.map((c) => setChatArchived(c.hostId, c.sessionId, false))).then(() => reopen(wasOpen));
        }
      };
      const toastId: ToastId = toast(archivedToastText(below.length), { label: "Undo", onClick: undo });

      void (async () => {
        let found: CheckoutFindings;
        try {
          const answers = await Promise.all(
            tree.map((c) =>
              sessionCheckouts(c.hostId, { session_id: c.sessionId }).then(
                (list) => (Array.isArray(list) ? (list as Checkout[]) : []),
                () => null,
              ),
            ),
          );
          found = findings(answers);
        } finally {
          deciding.current.delete(key);
        }
        if (phase === "undone") return;
        if (found.unmerged.length === 0 && found.dirty.length === 0 && !found.unchecked) {
          phase = "archived";
          await Promise.all(tree.map((c) => setChatArchived(c.hostId, c.sessionId, true)));
          releaseAll();
          return;
        }
        phase = "prompted";
        // The question takes over from the toast, whose Undo would do nothing now: the button goes
        // with the next task (the update replaces the toast in place), then the toast leaves.
        toast(archivedToastText(below.length), undefined, { id: toastId });
        dismissShownToast(toastId);
        setQueue([...queue.current, { hostId, sessionId, ...found, tree, wasOpen, release: releaseAll }]);
      })();
    },
    [offline, latest, openChat, leaveIfOpen, reopen, setChatArchived],
  );

  const confirmArchive = useCallback(() => {
    const [first, ...rest] = queue.current;
    if (first === undefined) return;
    setQueue(rest);
    void archiveTree(first.tree, first.wasOpen).then(first.release);
  }, [archiveTree]);

  const cancelArchive = useCallback(() => {
    const [first, ...rest] = queue.current;
    if (first === undefined) return;
    setQueue(rest);
    first.release();
    reopen(first.wasOpen);
  }, [reopen]);

  const restoreConversation = useCallback(
    async (hostId: string, sessionId: string) => {
      if (offline(hostId, "restore a chat")) return false;
      return setChatArchived(hostId, sessionId, false);
    },
    [offline, setChatArchived],
  );

  const openArchivedConversation = useCallback(
    (hostId: string, sessionId: string) => {
      if (isConnected(latest.current.hostConn[hostId])) void setChatArchived(hostId, sessionId, false);
      openConversation(hostId, sessionId);
    },
    [latest, setChatArchived, openConversation],
  );

  /** Archives or restores a project; false (with the error toast) when the machine refused. */
  const setProjectArchived = useCallback(
    async (hostId: string, folder: string, archived: boolean, toastId?: ToastId): Promise<boolean> => {
      const key = workspacesQuery(hostId).queryKey;
      await client.cancelQueries({ queryKey: key });
      const at = archived ? Date.now() : null;
      const before = client.getQueryData<unknown>(key);
      const old = Array.isArray(before) ? (before as Array<Record<string, unknown>>).find((w) => w.path === folder) : undefined;
      const setHidden = (value: unknown) =>
        client.setQueryData<unknown>(key, (list: unknown) =>
          Array.isArray(list) ? (list as Array<Record<string, unknown>>).map((w) => (w.path === folder ? { ...w, hidden_at: value } : w)) : list,
        );
      setHidden(at);
      try {
        await editSessionsOptimistically(client, hostId, () => workspaceSetHidden(hostId, { path: folder, hidden: archived }), {
          match: (s) => s.workspace_path === folder,
          fields: { workspace_hidden_at: at },
        });
        return true;
      } catch (error) {
        setHidden(old?.hidden_at ?? null);
        if (toastId !== undefined) dismissShownToast(toastId);
        toastError(`${archived ? "Couldn’t archive: " : "Couldn’t restore: "}${errorText(error)}`);
        return false;
      } finally {
        void client.invalidateQueries({ queryKey: key });
      }
    },
    [client],
  );

  const restoreProject = useCallback(
    async (hostId: string, folder: string) => {
      if (offline(hostId, "restore a project")) return false;
      return setProjectArchived(hostId, folder, false);
    },
    [offline, setProjectArchived],
  );

  const archiveProject = useCallback(
    (hostId: string, folder: string) => {
      if (offline(hostId, "archive a project")) return;
      const { fleetRows, projectLabels } = latest.current.fleet;
      const inProject = fleetRows.filter((r) => r.hostId === hostId && r.workspacePath === folder).map((r) => ({ hostId, sessionId: r.sessionId }));
      const open = openChat();
      const wasOpen = open !== null && inProject.some((c) => same(c, open)) ? open : null;
      const id = toast(`Archived ${projectLabel(projectLabels, hostId, folder)}`, {
        label: "Undo",
        onClick: () => {
          void setProjectArchived(hostId, folder, false).then((ok) => {
            if (ok) reopen(wasOpen);
          });
        },
      });
      leaveIfOpen(inProject);
      void setProjectArchived(hostId, folder, true, id);
    },
    [latest, leaveIfOpen, offline, openChat, reopen, setProjectArchived],
  );

  return useMemo(
    () => ({
      openConversation,
      deleteConversation,
      forgetDeletedConversation,
      archiveConversation,
      archivePrompt: prompts[0] ?? null,
      confirmArchive,
      cancelArchive,
      restoreConversation,
      openArchivedConversation,
      archiveProject,
      restoreProject,
    }),
    [
      openConversation,
      deleteConversation,
      forgetDeletedConversation,
      archiveConversation,
      prompts,
      confirmArchive,
      cancelArchive,
      restoreConversation,
      openArchivedConversation,
      archiveProject,
      restoreProject,
    ],
  );
}

export type ConversationActions = ReturnType<typeof useConversationActions>;
