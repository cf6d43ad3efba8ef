// Connecting Linear with a personal API key.

import { useQueryClient } from "@tanstack/react-query";
import { linearConnect } from "../../../platform/bridge/commands";
import { openExternal } from "../../../platform/bridge/links";
import { LinkButton } from "../../../ui/controls/Button";
import { DialogStep, ModalDialog } from "../../../ui/controls/ModalDialog";
import { TokenForm } from "../../../ui/controls/TokenForm";
import { LINEAR_API_KEYS_URL, linearChanged } from "../../../model/issues/sources";

export function LinearDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const client = useQueryClient();
  return (
    <ModalDialog closeButton open={open} onClose={onClose} title="Connect Linear" description="Use your Linear issues in chats. The key stays on this device.">
      <DialogStep n={1} title="Create a personal API key in Linear.">
        <div>
          <LinkButton onClick={() => void openExternal(LINEAR_API_KEYS_URL).catch(() => {})}>Open Linear's API keys</LinkButton>
        </div>
      </DialogStep>
      <DialogStep n={2} title="Paste it here.">
        <TokenForm
          label="Linear API key"
          placeholder="lin_api_…"
          connect={async (key) => linearChanged(client, await linearConnect(key))}
          onConnected={onClose}
        />
      </DialogStep>
    </ModalDialog>
  );
}
