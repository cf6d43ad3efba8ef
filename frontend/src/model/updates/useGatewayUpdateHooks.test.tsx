import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { savedGatewaysStore } from "../machines/savedGateways";
import { shell } from "../../test/shellDouble";
import { useGatewayUpdateHooks } from "./useGatewayUpdateHooks";

describe("useGatewayUpdateHooks", () => {
  it("updates only machines saved here or listed by the account", async () => {
    savedGatewaysStore.setState({ gateways: [{ id: "p2p:saved", label: "Saved", addr: "saved" }] });
    const double = shell();
    const user = { id: "u", name: "Ann", email: null, email_verified: false, image: null };
    double.handle("account_status", () => ({ state: "signed_in", user, site_origin: "https://s", checked_at_ms: null, last_error: null }));
    const machine = { id: "m", host_id: "p2p:account", label: "Acc", relays: [], online: true, last_seen_at_ms: null };
    double.handle("account_machines", () => ({ machines: [machine], fetched_at_ms: 1, error: null, local_endpoint_id: null, link_error: null }));
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const { result } = renderHook(() => useGatewayUpdateHooks(), { wrapper });
    await waitFor(() => expect(result.current.isManagedMachine("p2p:account")).toBe(true));
    expect(result.current.isManagedMachine("p2p:saved")).toBe(true);
    expect(result.current.isManagedMachine("p2p:stranger")).toBe(false);
  });
});
