// Reaching the gateway of the machine the setup wizard works on: this computer's is started by the
// native side; another machine's is reached through its pairing, which is handed over again when
// the gateway says it is not connected (a pairing the native side lost, a relay that moved).
//
//   const gwVersion = await connectMachine("p2p:abc", { retry: false, clientVersion: "1.4.0" });

import { hostConnect } from "../../platform/bridge/commands";
import { isNotConnected } from "../../platform/bridge/errors";
import { hello } from "../../platform/gateway/request";
import { connectPeerHost, savedGateways } from "../../model/machines/savedGateways";
import { isObject } from "../../shared/fields";

export const LOCAL_HOST = "local";
export const NOT_SAVED_TEXT = "This machine isn't saved on this device any more.";

async function repair(hostId: string): Promise<void> {
  if (!savedGateways().some((g) => g.id === hostId)) throw new Error(NOT_SAVED_TEXT);
  await connectPeerHost(hostId);
}

async function greet(hostId: string, clientVersion: string | null): Promise<string | null> {
  const params: Record<string, unknown> = { protocol: 1 };
  if (clientVersion !== null && clientVersion !== "") params.client_version = clientVersion;
  const answer: unknown = await hello(hostId, params);
  const version = isObject(answer) ? answer.gateway_version : undefined;
  return typeof version === "string" && version !== "" && version.length <= 64 ? version : null;
}

/**
 * Connects and says hello; resolves with the gateway's version (null when it gave none). A retry of
 * another machine hands its pairing over first; a first attempt does so only when asked to.
 */
export async function connectMachine(hostId: string, { retry, clientVersion }: { retry: boolean; clientVersion: string | null }): Promise<string | null> {
  if (hostId === LOCAL_HOST) await hostConnect(LOCAL_HOST);
  else if (retry) await repair(hostId);
  try {
    return await greet(hostId, clientVersion);
  } catch (error) {
    if (hostId === LOCAL_HOST || retry || !isNotConnected(error)) throw error;
  }
  await repair(hostId);
  return await greet(hostId, clientVersion);
}
