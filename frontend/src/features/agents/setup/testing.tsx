// What the agent screens' tests share: a gateway behind the shell double answering per method,
// a render wrapper with a fresh query cache, and a clean job store.

import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import type { ReactElement, ReactNode } from "react";
import { shell } from "../../../test/shellDouble";
import { TooltipProvider } from "../../../ui/controls/Tooltip";
import { agentJobsStore } from "../../../model/agents/jobs";

export type Sent = { hostId: string; method: string; params: Record<string, unknown> };
export type MethodHandler = (params: Record<string, unknown>, hostId: string) => unknown;

/** Answers gateway methods from `methods`; an unknown method fails as the daemon's method-not-found. */
export function fakeGateway(methods: Record<string, MethodHandler>) {
  const sent: Sent[] = [];
  shell().handle("gw_request", (args) => {
    const params = typeof args.params === "object" && args.params !== null ? (args.params as Record<string, unknown>) : {};
    const request = { hostId: String(args.hostId), method: String(args.method), params };
    sent.push(request);
    const handler = methods[request.method];
    if (handler === undefined) throw { type: "rpc", code: -32601, message: `unknown method ${request.method}` };
    return handler(params, request.hostId);
  });
  return { sent, of: (method: string) => sent.filter((s) => s.method === method).map((s) => s.params), methods };
}

export function renderWithClient(ui: ReactElement, client = new QueryClient({ defaultOptions: { queries: { retry: false } } })) {
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>{children}</TooltipProvider>
    </QueryClientProvider>
  );
  return { ...render(ui, { wrapper }), client };
}

/** Empties every host's jobs (which also stops their polling). */
export function resetAgentJobs(): void {
  agentJobsStore.setState((s) => ({ byHost: Object.fromEntries(Object.keys(s.byHost).map((host) => [host, {}])) }));
}
