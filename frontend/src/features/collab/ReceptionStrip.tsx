// The strip above the composer while other chats' messages are held back from this chat.

import { Pause } from "lucide-react";
import { useRef, useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { collabSetReception } from "../../platform/gateway/request";
import { Tooltip } from "../../ui/controls/Tooltip";

export type ReceptionStripProps = {
  hostId: string;
  sessionId: string;
  /** Where a failed Resume says why (the composer's error line). */
  onError(text: string | null): void;
};

export function ReceptionStrip({ hostId, sessionId, onError }: ReceptionStripProps) {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const resume = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    onError(null);
    try {
      await collabSetReception(hostId, sessionId, false);
    } catch (error) {
      onError(errorText(error));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return (
    <Tooltip content="Stop paused it: messages from other chats wait until you resume or send a prompt here.">
      <div role="status" data-reception-paused="" className="mb-1.5 flex items-center gap-2 rounded-md border border-cx-border px-2.5 py-1 text-[12.5px] text-cx-text-2">
        <Pause aria-hidden="true" className="size-3.5 shrink-0" />
        <span>Reception paused</span>
        <button type="button" disabled={busy} onClick={() => void resume()} className="ml-auto text-cx-blue hover:underline disabled:opacity-50 disabled:hover:no-underline">
          Resume
        </button>
      </div>
    </Tooltip>
  );
}
