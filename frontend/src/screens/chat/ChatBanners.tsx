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
import { useConnection, useLastSeen } from "../../platform/connection/store";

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

const NO_CONNECT = () => undefined;

/**
 * The offline line: the age of what is shown counts from when the machine was last reachable, and
 * the reason its last connection failed stays in view beside "Connect".
 */
function OfflineBanner({ hostId, at, onConnectHost }: { hostId: string; at: number | null; onConnectHost: ((hostId: string) => Promise<unknown> | unknown) | undefined }) {
  // The connect action every view shares, so each shows the same pending state and error.
  const machine = useMachineConnect(onConnectHost ?? NO_CONNECT);
  const lastSeen = useLastSeen(hostId);
  const record = useConnection(hostId);
  const now = useNow(60_000);
  const pending = machine.pending(hostId);
  const reason = machine.error(hostId) ?? record?.error ?? null;
  const since = lastSeen ?? at;
  return (
    <div className="flex min-w-0 items-center gap-2 px-4 py-1.5 text-[12.5px] text-cx-text-2" data-offline-banner={hostId}>
      <span className="shrink-0">
        Machine offline — showing the last known state{since !== null ? ` from ${timeAgo(since, now)}` : ""}.
      </span>
      {reason !== null && (
        <Tooltip content={reason}>
          <span tabIndex={0} className="min-w-0 truncate text-cx-text-3" data-offline-reason>
            {reason}
          </span>
        </Tooltip>
      )}
      {onConnectHost !== undefined && (
        <Button size={24} className="shrink-0" disabled={pending} onClick={() => void machine.connect(hostId)}>
          {pending ? "Connecting…" : "Connect"}
        </Button>
      )}
    </div>
  );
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
  const now = useNow(60_000, { enabled: restored });
  const at = cachedAtMs ?? lastLiveAtMs;
  const ended = terminal;
  return (
    <div data-chat-banners="" className="flex shrink-0 flex-col">
      {connectError !== null && !blocked && !offline && (
        <p role="alert" className="px-4 py-1.5 text-[12.5px] text-cx-red">
          Failed to attach: {connectError}
        </p>
      )}
      {offline && <OfflineBanner hostId={hostId} at={at} onConnectHost={onConnectHost} />}
      {restored && (
        <div className="flex items-center gap-2 px-4 py-1.5 text-[12.5px] text-cx-text-2">
          <span>
            Showing the last known state{at !== null ? ` from ${timeAgo(at, now)}` : ""} — catching up…
          </span>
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
