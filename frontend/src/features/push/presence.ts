// Presence: every page tells the machine which chat is in front of the user, so that its gateway
// holds back pushes for that chat. While a chat is in front the machine hears so every 30 s.

import { useEffect } from "react";
import { gwRequest } from "../../platform/gateway/request";
import type { View } from "../../model/nav/views";

export const PRESENCE_HEARTBEAT_MS = 30_000;

type Target = { hostId: string; sessionId: string };

type Send = (target: Target, foreground: boolean) => void;

const sendPresence: Send = ({ hostId, sessionId }, foreground) => {
  gwRequest(hostId, "push.presence", { session_id: sessionId, foreground }).catch(() => {});
};

const same = (a: Target | null, b: Target | null) => a?.hostId === b?.hostId && a?.sessionId === b?.sessionId;

/** The presence of one page: the current target and its heartbeat. */
export function createPresence(send: Send = sendPresence) {
  let current: Target | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;
  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  return {
    update(view: View, foreground: boolean): void {
      const target: Target | null = view.kind === "chat" ? { hostId: view.hostId, sessionId: view.sessionId } : null;
      const changed = !same(target, current);
      if (changed) {
        if (current !== null) send(current, false);
        current = target;
      }
      stop();
      if (target === null || !foreground) {
        if (!changed && target !== null) send(target, false);
        return;
      }
      send(target, true);
      timer = setInterval(() => send(target, true), PRESENCE_HEARTBEAT_MS);
    },
    dispose: stop,
  };
}

const pagePresence = createPresence();

/** Called whenever the view or the page's foreground state changes. */
export function updatePresence(view: View, foreground: boolean): void {
  pagePresence.update(view, foreground);
}

/** Mounted by the root: keeps the machines told which chat is in front. */
export function usePresence(view: View, foreground: boolean): void {
  useEffect(() => updatePresence(view, foreground), [view, foreground]);
}
