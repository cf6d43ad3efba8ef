// The question asked before Slack, Linear or GitHub is disconnected.

import { useState, type ReactNode } from "react";
import { ConfirmDialog } from "../../../ui/controls/ConfirmDialog";

/** "Disconnect {service}?": the body, or the last attempt's error; cancelling forgets that error. */
export function DisconnectDialog({
  open,
  onOpenChange,
  service,
  body,
  run,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  service: string;
  body: ReactNode;
  run: () => Promise<unknown>;
}) {
  const [running, setRunning] = useState(false);
  return (
    <ConfirmDialog
      open={open}
      onOpenChange={onOpenChange}
      title={`Disconnect ${service}?`}
      body={body}
      danger
      confirmLabel={running ? "Disconnecting…" : "Disconnect"}
      onConfirm={async () => {
        setRunning(true);
        try {
          await run();
        } finally {
          setRunning(false);
        }
      }}
    />
  );
}
