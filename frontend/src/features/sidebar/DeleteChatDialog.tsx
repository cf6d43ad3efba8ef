// Asking before a chat is deleted for good; a refusal shows in the dialog, which stays open.

import { useState } from "react";
import { chatTitle } from "../../model/chatlist/groups";
import { ConfirmDialog } from "../../ui/controls/ConfirmDialog";

export function DeleteChatDialog({
  chat,
  onClose,
  onDelete,
}: {
  chat: { hostId: string; sessionId: string; title: string } | null;
  onClose: () => void;
  onDelete: (hostId: string, sessionId: string) => Promise<unknown>;
}) {
  const [busy, setBusy] = useState(false);
  return (
    <ConfirmDialog
      open={chat !== null}
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
      title={`Delete “${chatTitle(chat?.title)}”?`}
      body="The chat and its history are removed from the machine permanently. This can’t be undone."
      confirmLabel={busy ? "Deleting…" : "Delete"}
      danger
      onConfirm={async () => {
        if (chat === null) return;
        setBusy(true);
        try {
          await onDelete(chat.hostId, chat.sessionId);
        } finally {
          setBusy(false);
        }
      }}
    />
  );
}
