import { QueryClient, QueryClientProvider, queryOptions } from "@tanstack/react-query";
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { usePerHostData } from "./perHost";
import { useHiddenSessions, wantHiddenSessions } from "./queries";

function wrapperFor(client: QueryClient) {
  return ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
}

const countQuery = (host: string) =>
  queryOptions({ queryKey: ["count", host], queryFn: () => ({ count: host.length }), staleTime: Infinity });

describe("usePerHostData", () => {
  it("maps the hosts with results, and keeps the map while nothing changes", async () => {
    const client = new QueryClient();
    client.setQueryData(["count", "local"], { count: 5 });
    const hook = renderHook(({ hosts }) => usePerHostData(hosts, countQuery, (r: { count: number }) => r.count * 10), {
      wrapper: wrapperFor(client),
      initialProps: { hosts: ["local", "p2p:abc"] },
    });
    await waitFor(() => expect([...hook.result.current]).toEqual([["local", 50], ["p2p:abc", 70]]));
    const first = hook.result.current;
    // A new array with the same ids is the same list of hosts.
    hook.rerender({ hosts: ["local", "p2p:abc"] });
    expect(hook.result.current).toBe(first);

    client.setQueryData(["count", "local"], { count: 1 });
    await waitFor(() => expect(hook.result.current.get("local")).toBe(10));
    hook.rerender({ hosts: ["p2p:abc"] });
    expect([...hook.result.current]).toEqual([["p2p:abc", 70]]);
  });
});

describe("useHiddenSessions", () => {
  it("asks for hidden chats while mounted and marks the session lists stale on the way in and out", async () => {
    const client = new QueryClient();
    client.setQueryData(["sessions", "local"], { hostId: "local", sessions: [] });
    const hook = renderHook(() => useHiddenSessions(), { wrapper: wrapperFor(client) });
    expect(wantHiddenSessions()).toBe(true);
    await waitFor(() => expect(hook.result.current).toBe(true));
    expect(client.getQueryState(["sessions", "local"])?.isInvalidated).toBe(true);
    client.setQueryData(["sessions", "local"], { hostId: "local", sessions: [] });
    hook.unmount();
    expect(wantHiddenSessions()).toBe(false);
    expect(client.getQueryState(["sessions", "local"])?.isInvalidated).toBe(true);
  });
});
