// Waits until a machine is connected, asking it to connect, for the flows that must talk to a
// machine right after adding or re-pairing it.

import { errorText } from "../bridge/errors";
import { decodeGatewayEvent, subscribeGatewayEvents } from "../gateway/events";
import { connectionStore, isUp } from "./store";

const UNREACHABLE = "Couldn't reach this machine";

export function waitForConnection(
  host: string,
  connect: (host: string) => unknown,
  timeoutMs = 20_000,
  store = connectionStore,
): Promise<void> {
  if (isUp(store.getState().conn[host])) return Promise.resolve();
  return new Promise<void>((resolve, reject) => {
    let settled = false;
    let stop: () => void = () => {};
    const timers: { timer?: ReturnType<typeof setTimeout> } = {};
    const settle = (outcome: () => void) => {
      if (settled) return;
      settled = true;
      stop();
      clearTimeout(timers.timer);
      outcome();
    };
    stop = subscribeGatewayEvents((item) => {
      if (item.host_id !== host) return;
      const event = decodeGatewayEvent(item);
      if (event?.method === "gateway.connected") settle(resolve);
      else if (event?.method === "gateway.connection_error") {
        settle(() => reject(new Error(event.message === "" ? UNREACHABLE : event.message)));
      }
    });
    timers.timer = setTimeout(() => settle(() => reject(new Error("The machine didn't answer"))), timeoutMs);
    Promise.resolve()
      .then(() => connect(host))
      .catch((error: unknown) => settle(() => reject(errorText(error) === "" ? new Error(UNREACHABLE) : error)));
  });
}
