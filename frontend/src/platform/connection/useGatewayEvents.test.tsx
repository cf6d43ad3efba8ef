import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HostRecord } from "../bridge/types";
import { installFakeStorage } from "../../test/fakeStorage";
import { shell } from "../../test/shellDouble";
import type { GatewayUpdateHooks } from "./useGatewayEvents";

let mod: typeof import("./useGatewayEvents");
let store: typeof import("./store");
let Toaster: typeof import("../toast").Toaster;

beforeEach(async () => {
  installFakeStorage();
  vi.resetModules();
  mod = await import("./useGatewayEvents");
  store = await import("./store");
  ({ Toaster } = await import("../toast"));
  const double = shell();
  double.handle("gw_events_register", () => null);
  double.handle("last_gateway_update_failure", () => null);
  double.handle("account_refresh", () => ({ state: "signed_out" }));
});
afterEach(async () => {
  vi.useRealTimers();
  // Sticky notices outlive a test otherwise: the toaster's queue belongs to the page.
  const { toast } = await import("sonner");
  act(() => void toast.dismiss());
});

const HOSTS: HostRecord[] = [
  { id: "local", alias: "local", label: "This machine", kind: "local" },
  { id: "p2p:a", alias: "a", label: "Laptop", kind: "p2p" },
];

function mount(openMachinesSettings = vi.fn(), updates?: GatewayUpdateHooks) {
  const client = new QueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      {children}
      <Toaster />
    </QueryClientProvider>
  );
  const hostsRef = { current: HOSTS };
  const hook = renderHook(() => mod.useGatewayEvents(hostsRef, openMachinesSettings, updates), { wrapper });
  return { hook, client, openMachinesSettings };
}

async function push(...items: Array<{ host_id: string; method: string; params?: unknown }>) {
  await act(async () => {
    shell().push(
      shell().channelOf("gw_events_register", "channel"),
      items.map((i) => ({ params: {}, ...i })),
    );
  });
}

const compat = (status: string, gateway = "0.0.9") => ({ status, gateway_version: gateway, expected_gw_version: "0.1.1" });

describe("useGatewayEvents", () => {
  it("keeps each machine's record from the events", async () => {
    const { hook } = mount();
    await waitFor(() => expect(shell().callsOf("gw_events_register")).toHaveLength(1));
    await push({ host_id: "p2p:a", method: "gateway.health", params: { healthy: false } });
    // A health event for a machine without a record keeps it offline.
    expect(hook.result.current.hostConn["p2p:a"]).toEqual({ connected: false, healthy: false });
    await push({ host_id: "p2p:a", method: "gateway.connected" });
    expect(store.healthOf(hook.result.current.hostConn["p2p:a"])).toBe("up");
    await push({ host_id: "p2p:a", method: "gateway.connection_error", params: { needs_sign_in: true, message: "sign in" } });
    expect(hook.result.current.hostConn["p2p:a"]).toEqual({ connected: false, healthy: true, needsSignIn: true, error: "sign in" });
    // The reason lasts until the machine is back, and a long one is cut.
    await push({ host_id: "p2p:a", method: "gateway.connected" });
    expect(hook.result.current.hostConn["p2p:a"]).toEqual({ connected: true, healthy: true });
    await push({ host_id: "p2p:a", method: "gateway.connection_error", params: { needs_sign_in: false, message: "x".repeat(5000) } });
    expect(hook.result.current.hostConn["p2p:a"]?.error).toHaveLength(500);
    await push({ host_id: "p2p:a", method: "gateway.connection_error", params: { needs_sign_in: false, message: "  " } });
    expect(hook.result.current.hostConn["p2p:a"]).toEqual({ connected: false, healthy: true, needsSignIn: false });
  });

  it("asks for an account check after connection errors, at most once every two minutes", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    mount();
    await waitFor(() => expect(shell().callsOf("gw_events_register")).toHaveLength(1));
    const error = (needs_sign_in: boolean) => ({ host_id: "local", method: "gateway.connection_error", params: { needs_sign_in } });
    await push(error(true));
    expect(shell().callsOf("account_refresh")).toHaveLength(0);
    await push(error(false), error(false));
    expect(shell().callsOf("account_refresh")).toHaveLength(1);
    vi.setSystemTime(Date.now() + 120_000);
    await push(error(false));
    expect(shell().callsOf("account_refresh")).toHaveLength(2);
  });

  it("raises one notice for a blocked machine and clears it, remounting its chats, when unblocked", async () => {
    const { hook, openMachinesSettings } = mount();
    await waitFor(() => expect(shell().callsOf("gw_events_register")).toHaveLength(1));
    await push({ host_id: "p2p:a", method: "gateway.compat", params: compat("incompatible") });
    await push({ host_id: "p2p:a", method: "gateway.compat", params: compat("too_old") });
    const notices = await screen.findAllByRole("alert");
    expect(notices.map((n) => n.textContent)).toEqual([
      "Laptop is incompatible with this app (gateway 0.0.9 · app expects 0.1.1). Chats on it are blocked.FixDismiss",
    ]);
    act(() => screen.getByRole("button", { name: "Fix" }).click());
    expect(openMachinesSettings).toHaveBeenCalledTimes(1);

    await push({ host_id: "p2p:a", method: "gateway.compat", params: compat("incompatible") });
    await push({ host_id: "p2p:a", method: "gateway.compat", params: compat("compatible", "0.1.1") });
    expect(hook.result.current.unblockCount["p2p:a"]).toBe(1);
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(hook.result.current.hostCompat["p2p:a"]?.status).toBe("compatible");
  });

  it("shows the newest local update failure, from the start and from events, until dismissed", async () => {
    const report = (at_ms: number, trigger = "upgrade") => ({ trigger, command: "gw", exit_code: 1, log_path: "/l", log_tail: [], at_ms });
    shell().handle("last_gateway_update_failure", () => report(10, "provision"));
    const { hook } = mount();
    expect((await screen.findByRole("alert")).textContent).toContain("Starting the local gateway failed.");
    await push({ host_id: "local", method: "gateway.update_failed", params: report(5) });
    expect(hook.result.current.localUpdateFailure?.at_ms).toBe(10);
    await push({ host_id: "local", method: "gateway.update_failed", params: report(20) });
    expect(hook.result.current.localUpdateFailure?.at_ms).toBe(20);
    // The toaster takes new toasts on a timer of its own.
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toContain("Gateway update failed — Kestrane kept the previous version."),
    );
    expect(screen.getAllByRole("alert")).toHaveLength(1);

    act(() => screen.getByRole("button", { name: "Details" }).click());
    expect(hook.result.current.fleetFocus).toEqual({ hostId: "local", agents: false, nonce: 1 });
    act(() => hook.result.current.dismissLocalUpdateFailure());
    expect(hook.result.current.localUpdateFailure).toBeNull();
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("checks a managed machine for updates once per connection and tells the outcome", async () => {
    const checkRemoteUpdate = vi
      .fn<GatewayUpdateHooks["checkRemoteUpdate"]>()
      .mockResolvedValueOnce({ ok: false, message: "disk full" })
      .mockResolvedValueOnce({ ok: true, version: "0.1.1" });
    const updates: GatewayUpdateHooks = {
      isManagedMachine: (host) => host === "p2p:a",
      checkRemoteUpdate,
      resetUpdateHints: vi.fn(),
      onPushProgress: vi.fn(),
    };
    mount(vi.fn(), updates);
    await waitFor(() => expect(shell().callsOf("gw_events_register")).toHaveLength(1));
    const outdated = (host: string) => ({ host_id: host, method: "gateway.compat", params: compat("outdated", "0.1.0") });
    await push(outdated("p2p:a"), outdated("p2p:a"), outdated("local"), outdated("p2p:other"));
    expect(checkRemoteUpdate).toHaveBeenCalledTimes(1);
    expect(await screen.findByText("Laptop: gateway update failed — disk full")).toBeInTheDocument();

    await push({ host_id: "p2p:a", method: "gateway.connection_error", params: {} });
    expect(updates.resetUpdateHints).toHaveBeenCalledWith("p2p:a");
    await push(outdated("p2p:a"));
    expect(checkRemoteUpdate).toHaveBeenCalledTimes(2);
    expect(await screen.findByText("Laptop: gateway updated to 0.1.1")).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());

    await push({ host_id: "p2p:a", method: "gateway.push_progress", params: { sent: 1, total: 2 } });
    expect(updates.onPushProgress).toHaveBeenCalledWith("p2p:a", { sent: 1, total: 2, version: "" });
  });

  it("refreshes a machine's agent data when it connects", async () => {
    const { client } = mount();
    await waitFor(() => expect(shell().callsOf("gw_events_register")).toHaveLength(1));
    client.setQueryData(["vozozor.status", "p2p:a"], []);
    client.setQueryData(["vozozor.models", "p2p:a", "claude", null], {});
    client.setQueryData(["vozozor.status", "local"], []);
    await push({ host_id: "p2p:a", method: "gateway.connected" });
    expect(client.getQueryState(["vozozor.status", "p2p:a"])?.isInvalidated).toBe(true);
    expect(client.getQueryState(["vozozor.models", "p2p:a", "claude", null])?.isInvalidated).toBe(true);
    expect(client.getQueryState(["vozozor.status", "local"])?.isInvalidated).toBe(false);
  });
});

describe("events the native side had to drop", () => {
  function seed(client: QueryClient) {
    for (const key of [["sessions", "local"], ["sessions", "p2p:a"], ["workspaces", "p2p:a"], ["account"]]) client.setQueryData(key, { seeded: true });
  }
  const invalidated = (client: QueryClient) =>
    client
      .getQueryCache()
      .getAll()
      .filter((q) => q.state.isInvalidated)
      .map((q) => q.queryKey.join(" "))
      .sort();

  it("read every machine's lists again when the drop names no machine, and say so once", async () => {
    const { client } = mount();
    seed(client);
    await push({ host_id: "", method: "gateway.events_dropped", params: { count: 12 } });
    await push({ host_id: "", method: "gateway.events_dropped", params: { count: 3 } });
    expect(invalidated(client)).toEqual(["sessions local", "sessions p2p:a", "workspaces p2p:a"]);
    await waitFor(() => expect(screen.getAllByText(mod.MISSED_UPDATES)).toHaveLength(1));
  });

  it("read only that machine's lists when the drop names one", async () => {
    const { client } = mount();
    seed(client);
    await push({ host_id: "p2p:a", method: "gateway.events_dropped", params: { count: "many" } });
    expect(invalidated(client)).toEqual(["sessions p2p:a", "workspaces p2p:a"]);
  });
});
