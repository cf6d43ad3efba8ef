// The page's gateway as a table of methods, for tests of a chat's live transcript: each request is
// answered by its method's entry (looked up at the request, so a test may swap one), a method the
// table lacks is refused as the daemon refuses it, and the event channel registers.
//
//   const gateway = answerGateway({ "session.get": (p) => ({ session: { id: p.session_id } }) });
//   expect(gatewayRequests("session.get")).toEqual([{ session_id: "s1" }]);

import { shell } from "./shellDouble";

export type GatewayParams = Record<string, unknown>;
export type GatewayTable = Record<string, (params: GatewayParams) => unknown>;

/** Answers the page's gateway requests from `table`; returns it. */
export function answerGateway(table: GatewayTable): GatewayTable {
  shell().handle("gw_events_register", () => null);
  shell().handle("gw_request", (args) => {
    const handler = table[args.method as string];
    if (handler === undefined) throw { type: "rpc", code: -32601, message: `no ${String(args.method)}` };
    return handler(args.params as GatewayParams);
  });
  return table;
}

/** The params of every request of `method` the page sent, in order. */
export const gatewayRequests = (method: string): GatewayParams[] =>
  shell()
    .callsOf("gw_request")
    .filter((c) => c.method === method)
    .map((c) => c.params as GatewayParams);
