// The lines above the transcript that say why it is not live: a failed attach, an offline machine
// or a restored copy, a detached subscription, and an agent that stopped.

import { useState } from "react";
import { errorText } from "../../platform/bridge/errors";
import { gwRequest } from "../../platform/gateway/request";
import { useMachineConnect } from "../../features/machinePicker";
import { timeAgo } from "../../shared/time/words";
import { useNow } from "../../shared/time/clocks";
import { Button } from "../../ui/controls/Button";
import { Tooltip } from "../../ui/controls/Tooltip";

export type ChatBannersProps = {
  hostId: string;
  sessionId: string;
  blocked: boolean;
  offline: boolean;
  connectError: string | null;
  /** When the shown transcript was saved (a restore), else null. */
  cachedAtMs: number | null;
  lastLiveAtMs: number | null;
  detachedReason: string | null;
  terminal: boolean;
  stopped: string | null;
  agentName: string | null;
  onConnectHost?: (hostId: string) => Promise<unknown> | unknown;
};

function ConnectButton({ hostId, onConnectHost }: { hostId: string; onConnectHost: (hostId: string) => Promise<unknown> | unknown }) {
  // The connect action every view shares, so each shows the same pending state and error.
  const machine = useMachineConnect(onConnectHost);
  const pending = machine.pending(hostId);
  const error = machine.error(hostId);
  const button = (
    <Button size={24} disabled={pending} onClick={() => void machine.connect(hostId)}>
      {pending ? "Connecting…" : "Connect"}
    </Button>
  );
  return error === null ? button : <Tooltip content={error}>{button}</Tooltip>;
}

function StoppedBanner({ hostId, sessionId, stopped, agentName }: { hostId: string; sessionId: string; stopped: string; agentName: string | null }) {
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const restart = async () => {
    setPending(true);
    setError(null);
    try {
      await gwRequest(hostId, "session.restart", { session_id: sessionId });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setPending(false);
    }
  };
  return (
    <div className="flex items-center gap-2 px-4 py-1.5 text-[12.5px] text-cx-text-2">
      <Tooltip content={stopped}>
        <span tabIndex={0}>{`${agentName ?? "The agent"} stopped`}</span>
      </Tooltip>
      <Button size={24} disabled={pending} onClick={() => void restart()}>
        {pending ? "Restarting…" : "Restart"}
      </Button>
      {error !== null && <span className="text-cx-red">{error}</span>}
    </div>
  );
}

export function ChatBanners(props: ChatBannersProps) {
  const { hostId, sessionId, blocked, offline, connectError, cachedAtMs, lastLiveAtMs, detachedReason, terminal, stopped, agentName, onConnectHost } = props;
  const restored = !offline && cachedAtMs !== null;
  const showState = offline || restored;
  const now = useNow(60_000, { enabled: showState });
  const at = cachedAtMs ?? lastLiveAtMs;
  const ended = terminal;
  return (
    <div data-chat-banners="" className="flex shrink-0 flex-col">
      {connectError !== null && !blocked && !offline && (
        <p role="alert" className="px-4 py-1.5 text-[12.5px] text-cx-red">
          Failed to attach: {connectError}
        </p>
      )}
      {showState && (
        <div className="flex items-center gap-2 px-4 py-1.5 text-[12.5px] text-cx-text-2">
          <span>
            {offline ? "Machine offline — showing" : "Showing"} the last known state
            {at !== null ? ` from ${timeAgo(at, now)}` : ""}
            {offline ? "." : " — catching up…"}
          </span>
          {offline && onConnectHost !== undefined && <ConnectButton hostId={hostId} onConnectHost={onConnectHost} />}
        </div>
      )}
      {detachedReason !== null && !offline && (
        <p className={`px-4 py-1.5 text-[12.5px] ${ended ? "text-cx-red" : "text-cx-text-3"}`}>
          {ended ? "Chat ended — this transcript is now read-only." : `Reconnecting (${detachedReason})…`}
        </p>
      )}
      {stopped !== null && !offline && !ended && <StoppedBanner hostId={hostId} sessionId={sessionId} stopped={stopped} agentName={agentName} />}
    </div>
  );
}
