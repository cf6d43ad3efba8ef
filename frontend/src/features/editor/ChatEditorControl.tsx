// The chat header's "Open in {name}": offered when an editor is installed, the window is not
// narrow, the chat has a working folder and its machine is this computer or is up. It opens the
// checkout the chat works in, as its review panel picks it, else its workspace path. The other
// installed editors come as "Open in {name}" entries of the chat's menu; choosing one makes it
// the preferred editor and opens with it.

import { useMemo, type ReactNode } from "react";
import type { MenuItem } from "../../ui/controls/ActionMenu";
import { useNarrow } from "../../ui/controls/media";
import { OpenInEditorButton } from "./OpenInEditorButton";
import { setPreferredEditor, useChatCheckout, useEditorOpen, useEditors } from "../../model/editor/editor";

export function useChatEditorControl(
  hostId: string,
  workspacePath: string | null,
  machineUp: boolean,
  chat?: { sessionId: string; branch: string | null },
): { control: ReactNode; others: MenuItem[] } {
  const { installed, current } = useEditors();
  const flow = useEditorOpen();
  const narrow = useNarrow();
  const reachable = current !== null && !narrow && (hostId === "local" || machineUp);
  // The chat's own checkout (a worktree of its own, say), not the folder it was started in.
  const folder = useChatCheckout(hostId, chat, workspacePath, reachable && workspacePath !== null && workspacePath !== "");
  const offered = reachable && folder !== null && folder !== "";
  const { open } = flow;
  const others = useMemo<MenuItem[]>(() => {
    if (!offered || folder === null || current === null) return [];
    return installed
      .filter((entry) => entry.id !== current.id)
      .map((entry) => ({
        label: `Open in ${entry.name}`,
        onSelect: () => {
          setPreferredEditor(entry.id);
          void open(entry.id, hostId, folder);
        },
      }));
  }, [offered, installed, current, open, hostId, folder]);
  if (!offered || folder === null || current === null) return { control: null, others: [] };
  return { control: <OpenInEditorButton editor={current} hostId={hostId} path={folder} flow={flow} />, others };
}
