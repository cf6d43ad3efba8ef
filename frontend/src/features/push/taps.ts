// Taps on pushes (phones only): the tapped chat opens once its machine is known and connected.
// On a device that cannot receive pushes nothing listens.

import { useEffect } from "react";
import { useQuery } from "@tanstack/react-query";
import { pushTakeLaunchTap } from "../../platform/bridge/commands";
import { errorText } from "../../platform/bridge/errors";
import { Channel, invokeCommand } from "../../platform/bridge/ipc";
import { waitForConnection } from "../../platform/connection/waitForConnection";
import { accountQuery } from "../../platform/gateway/queries";
import { isObject } from "../../shared/fields";
import { useLatest } from "../../shared/latest";
import { accountMachineOpenedStore } from "../../platform/storage/stores";
import { toastError } from "../../platform/toast";
import { pushPlatform } from "./platform";
import { renewPush } from "./register";

export type PushTapEvent = { host_id: string; session_id: string; kind: string };

export function decodeTap(value: unknown): PushTapEvent | null {
  if (!isObject(value)) return null;
  const { host_id, session_id, kind } = value;
  if (typeof host_id !== "string" || host_id === "" || typeof session_id !== "string" || session_id === "") return null;
  return { host_id, session_id, kind: typeof kind === "string" ? kind : "" };
}

export const TAP_HOST_WAIT_MS = 10_000;
export const TAP_HOST_POLL_MS = 250;
export const UNKNOWN_TAP_MACHINE = "That chat's machine isn't one this phone knows";

export type TapDeps = {
  knownHost: (hostId: string) => boolean;
  connect: (hostId: string) => Promise<void>;
  openChat: (hostId: string, sessionId: string) => void;
  fail: (message: string) => void;
  waitMs?: number;
  pollMs?: number;
};

function waitForHost(hostId: string, known: (hostId: string) => boolean, waitMs: number, pollMs: number): Promise<boolean> {
  if (known(hostId)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const started = Date.now();
    const timer = setInterval(() => {
      if (known(hostId)) {
        clearInterval(timer);
        resolve(true);
      } else if (Date.now() - started >= waitMs) {
        clearInterval(timer);
        resolve(false);
      }
    }, pollMs);
  });
}

/** Opens the chat of one tap; a test push opens nothing. */
export async function openTappedChat(tap: PushTapEvent, deps: TapDeps): Promise<void> {
  if (tap.kind === "test") return;
  if (!(await waitForHost(tap.host_id, deps.knownHost, deps.waitMs ?? TAP_HOST_WAIT_MS, deps.pollMs ?? TAP_HOST_POLL_MS))) {
    deps.fail(UNKNOWN_TAP_MACHINE);
    return;
  }
  try {
    await deps.connect(tap.host_id);
  } catch (error) {
    deps.fail(errorText(error));
    return;
  }
  accountMachineOpenedStore.getState().setOpened(true);
  deps.openChat(tap.host_id, tap.session_id);
}

/** Mounted by the root on every device; listens for taps only where pushes arrive. */
export function useNotificationTaps(hostIds: readonly string[], connectHost: (hostId: string) => unknown, openChat: (hostId: string, sessionId: string) => void): void {
  const latest = useLatest({ hostIds, connectHost, openChat });
  useEffect(() => {
    if (!pushPlatform.supported) return;
    let live = true;
    const deps: TapDeps = {
      knownHost: (id) => latest.current.hostIds.includes(id),
      connect: (id) => waitForConnection(id, (h) => latest.current.connectHost(h)),
      openChat: (host, session) => latest.current.openChat(host, session),
      fail: (message) => toastError(message),
    };
    const handle = (value: unknown) => {
      const tap = decodeTap(value);
      if (live && tap !== null) void openTappedChat(tap, deps);
    };
    let channel: Channel | null = null;
    (async () => {
      try {
        channel = new Channel(handle);
        await invokeCommand("plugin:kest-push|register_listener", { event: "notificationTapped", handler: channel });
      } catch {
        // Without the listener only the launch tap below can open a chat.
      }
      try {
        handle(await pushTakeLaunchTap());
      } catch {
        // No launch tap to open.
      }
    })();
    return () => {
      live = false;
      channel?.close();
    };
  }, [latest]);
}

/** Mounted by the root: renews this phone's registration when the signed-in state is known or changes. */
export function useRenewPushOnStart(): void {
  const account = useQuery({ ...accountQuery(), enabled: pushPlatform.supported });
  const state = account.data?.state;
  useEffect(() => {
    if (!pushPlatform.supported || state === undefined) return;
    void renewPush(state === "signed_in");
  }, [state]);
}
