// Opening a folder of a machine in a code editor on this computer: the installed editors, the
// preferred one (the `editor` setting), and the open flow with its one-click repair (add the
// managed SSH hosts, then open again).
//
//   const { current } = useEditors();
//   const flow = useEditorOpen();
//   flow.open(current.id, hostId, path);       // flow.problem says what stopped it

import { queryOptions, useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useRef, useState } from "react";
import { z } from "../../shared/schema";
import { isPhoneOrTablet } from "../../platform/bridge/platform";
import { editorList, editorOpen, editorSshInstall, editorSshStatus } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import type { EditorId } from "../../platform/bridge/types";
import { settingsStore } from "../../platform/storage/settings";
import { useStore } from "../../shared/store";
import { dismissToast, toast, toastError } from "../../platform/toast";
import { checkoutsQuery } from "../../platform/gateway/queries";
import { isOwnBase, primaryCheckout } from "../../shared/checkouts";

export const EDITOR_IDS = ["vscode", "cursor", "windsurf", "zed"] as const;
const PROBLEM_KINDS = ["needs_ssh_config", "update_gw", "unavailable", "not_installed", "failed"] as const;

export type EditorEntry = { id: EditorId; name: string; installed: boolean };
export type EditorProblemKind = (typeof PROBLEM_KINDS)[number];
export type EditorProblem = { kind: EditorProblemKind; message: string; editor: EditorId; hostId: string; path: string };
export type Attempt = { editor: EditorId; hostId: string; path: string };

const entrySchema = z.object({ id: z.enum(EDITOR_IDS), name: z.string(), installed: z.boolean() });
const refusalSchema = z.object({ kind: z.string(), message: z.string().optional() });
const sshStatusSchema = z.object({ supported: z.boolean(), include_present: z.boolean() });
const checkoutSchema = z.object({
  checkout: z.string().min(1),
  branch: z.string().nullable().optional(),
  base_ref: z.string().nullable().optional(),
  last_touched_ms: z.number().optional(),
});

export const SSH_CONFIG_TEXT = "Adds Kestrane hosts to ~/.ssh/config";

/** The entries of the bridge's answer that read; one that does not is left out, not a throw. */
export function readEditorList(value: unknown): EditorEntry[] {
  if (!Array.isArray(value)) return [];
  const out: EditorEntry[] = [];
  for (const item of value) {
    const parsed = entrySchema.safeParse(item);
    if (parsed.success) out.push(parsed.data);
  }
  return out;
}

/** A refusal of `editor_open` as the problem to show; an unknown kind or shape is a failure. */
export function problemOf(refusal: unknown, attempt: Attempt): EditorProblem {
  const parsed = refusalSchema.safeParse(refusal);
  if (parsed.success) {
    const kind = PROBLEM_KINDS.find((k) => k === parsed.data.kind);
    if (kind !== undefined) return { kind, message: parsed.data.message ?? "", ...attempt };
  }
  return { kind: "failed", message: errorText(refusal), ...attempt };
}

/** The installed editors, and the one to offer: the preferred one when installed, else the first. */
export function pickEditors(list: readonly EditorEntry[], preferred: EditorId | null): { installed: EditorEntry[]; current: EditorEntry | null } {
  const installed = list.filter((e) => e.installed);
  const current = installed.find((e) => e.id === preferred) ?? installed[0] ?? null;
  return { installed, current };
}

export const editorListQuery = () =>
  queryOptions({
    queryKey: ["editor.list"],
    queryFn: async () => readEditorList(await editorList()),
    staleTime: 60_000,
    enabled: !isPhoneOrTablet,
  });

export const editorSshStatusQuery = () =>
  queryOptions({
    queryKey: ["editor.ssh_status"],
    queryFn: async () => {
      const parsed = sshStatusSchema.safeParse(await editorSshStatus());
      return parsed.success ? parsed.data : { supported: false, include_present: false };
    },
    enabled: !isPhoneOrTablet,
  });

export function useEditors(): { installed: EditorEntry[]; current: EditorEntry | null } {
  const { data } = useQuery(editorListQuery());
  const preferred = useStore(settingsStore, (s) => s.editor);
  return pickEditors(data ?? [], preferred);
}

export function useEditorSshStatus() {
  return useQuery(editorSshStatusQuery());
}

export function setPreferredEditor(id: EditorId): void {
  settingsStore.getState().update({ editor: id });
}

export type EditorOpenFlow = {
  busy: boolean;
  problem: EditorProblem | null;
  open: (editor: EditorId, hostId: string, path: string) => Promise<void>;
  installAndOpen: () => Promise<void>;
  dismiss: () => void;
};

export function useEditorOpen(): EditorOpenFlow {
  const client = useQueryClient();
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<EditorProblem | null>(null);
  // The latest problem, for installAndOpen called from a handler made before it was set.
  const latest = useRef<EditorProblem | null>(null);
  const show = useCallback((next: EditorProblem | null) => {
    latest.current = next;
    setProblem(next);
  }, []);

  const open = useCallback(
    async (editor: EditorId, hostId: string, path: string) => {
      setBusy(true);
      show(null);
      try {
        await editorOpen(editor, hostId, path);
      } catch (refusal) {
        show(problemOf(refusal, { editor, hostId, path }));
      } finally {
        setBusy(false);
      }
    },
    [show],
  );

  const installAndOpen = useCallback(async () => {
    const attempt = latest.current;
    if (attempt === null) return;
    setBusy(true);
    try {
      await editorSshInstall();
    } catch (e) {
      show({ ...attempt, kind: "failed", message: errorText(e) });
      setBusy(false);
      return;
    } finally {
      void client.invalidateQueries({ queryKey: ["editor.ssh_status"] });
    }
    await open(attempt.editor, attempt.hostId, attempt.path);
  }, [client, open, show]);

  const dismiss = useCallback(() => show(null), [show]);
  return { busy, problem, open, installAndOpen, dismiss };
}

/** The project menu's way: progress and failures as toasts, the repair as a toast's action. */
export async function openInEditorWithToasts(editor: { id: EditorId; name: string }, hostId: string, path: string): Promise<void> {
  const id = `editor-open-${hostId}-${path}`;
  toast(`Opening in ${editor.name}…`, undefined, { id });
  try {
    await editorOpen(editor.id, hostId, path);
  } catch (refusal) {
    dismissToast(id);
    const problem = problemOf(refusal, { editor: editor.id, hostId, path });
    if (problem.kind !== "needs_ssh_config") {
      toastError(problem.message);
      return;
    }
    toast(SSH_CONFIG_TEXT, {
      label: "Add and open",
      onClick: () => {
        toast(`Opening in ${editor.name}…`, undefined, { id });
        void (async () => {
          try {
            await editorSshInstall();
            await editorOpen(editor.id, hostId, path);
          } catch (e) {
            toastError(problemOf(e, { editor: editor.id, hostId, path }).message);
          } finally {
            dismissToast(id);
          }
        })();
      },
    });
    return;
  }
  dismissToast(id);
}

/**
 * The folder to open for a chat: the checkout it works in, chosen as its review panel chooses it,
 * else its workspace path. `checkouts` is the machine's `session.checkouts` answer; entries that do
 * not read are skipped.
 */
export function chatCheckout(checkouts: unknown, workspacePath: string | null, branch: string | null): string | null {
  const list = Array.isArray(checkouts)
    ? checkouts.slice(0, 100).flatMap((entry) => {
        const parsed = checkoutSchema.safeParse(entry);
        return parsed.success ? [parsed.data] : [];
      })
    : [];
  // A checkout on its own base is the folder the chat came from; the review panel leaves it out
  // unless it holds changes, and so does this, as long as the chat has another.
  const work = list.filter((c) => !isOwnBase(c));
  return primaryCheckout(work.length > 0 ? work : list, (c) => c, workspacePath, branch)?.checkout ?? workspacePath;
}

const CHECKOUTS_STALE_MS = 30_000;

/** `chatCheckout` of a chat, asked of its machine while `enabled`; the workspace path until it answers or when it fails. */
export function useChatCheckout(hostId: string, chat: { sessionId: string; branch: string | null } | undefined, workspacePath: string | null, enabled: boolean): string | null {
  const { data } = useQuery({ ...checkoutsQuery(hostId, chat?.sessionId ?? ""), enabled: enabled && chat !== undefined, staleTime: CHECKOUTS_STALE_MS });
  return chat === undefined ? workspacePath : chatCheckout(data, workspacePath, chat.branch);
}
