import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeStorage, type FakeStorage } from "../../test/fakeStorage";
import { shell } from "../../test/shellDouble";

const LOCAL = { id: "local", alias: "local", label: "This machine", kind: "local" };
const machine = (id: string, online = true) => ({ id, host_id: `p2p:${id}`, label: `Machine ${id}`, relays: [], online, last_seen_at_ms: null });

let hostsModule: typeof import("./hosts");
let local: FakeStorage;

beforeEach(async () => {
  ({ local } = installFakeStorage());
});

let seen: string[];

async function mount(machines: unknown[], localEndpointId = "me") {
  seen = [];
  vi.resetModules();
  hostsModule = await import("./hosts");
  const double = shell();
  double.handle("host_list", () => [LOCAL]);
  double.handle("host_connect", () => "/run/gw.sock");
  double.handle("gw_connect_p2p", () => null);
  double.handle("account_status", () => ({ state: "signed_in", user: { id: "u", name: "U", email: null, email_verified: true, image: null }, site_origin: "https://site", checked_at_ms: 1, last_error: null }));
  double.handle("account_machines", () => ({ machines, fetched_at_ms: 1, error: null, local_endpoint_id: localEndpointId, link_error: null }));
  const client = new QueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  return renderHook(
    () => {
      const view = hostsModule.useHosts();
      seen.push(view.hosts.map((h) => h.id).join(" "));
      return view;
    },
    { wrapper },
  );
}

describe("useHosts", () => {
  it("lists and connects each machine once, leaving out this computer and machines that are offline", async () => {
    const hook = await mount([machine("me"), machine("a"), machine("b", false)]);
    await waitFor(() => expect(hook.result.current.hosts.map((h) => h.id)).toEqual(["local", "p2p:a", "p2p:b"]));
    await waitFor(() => expect(shell().callsOf("gw_connect_p2p")).toEqual([{ hostId: "p2p:a" }]));
    expect(shell().callsOf("host_connect")).toEqual([{ hostId: "local" }]);
    hook.rerender();
    await new Promise((done) => setTimeout(done, 20));
    expect(shell().callsOf("host_connect")).toHaveLength(1);
    expect(JSON.parse(local.data.get("hgw.cache.hosts.v1") ?? "[]").map((h: { id: string }) => h.id)).toEqual(["local", "p2p:a", "p2p:b"]);
  });

  it("shows the machines of the last run at once, and keeps them until every source has answered", async () => {
    local.data.set("hgw.cache.hosts.v1", JSON.stringify([LOCAL, { id: "p2p:a", alias: "a", label: "Machine a", kind: "p2p" }]));
    const hook = await mount([machine("a")]);
    expect(hook.result.current.hosts.map((h) => h.id)).toEqual(["local", "p2p:a"]);
    await waitFor(() => expect(shell().callsOf("account_machines")).toHaveLength(1));
    await new Promise((done) => setTimeout(done, 20));
    // Not once in between did the account machine leave the list (its cached chats would go too).
    expect(new Set(seen)).toEqual(new Set(["local p2p:a"]));
  });

  it("shows a machine as connecting until its first attempt ends, and one that is not tried as offline", async () => {
    local.data.set("hgw.cache.hosts.v1", JSON.stringify([LOCAL]));
    let refuse: (error: unknown) => void = () => {};
    const hook = await mount([machine("a"), machine("b", false)]);
    shell().handle("gw_connect_p2p", () => new Promise((_done, fail) => (refuse = fail)));
    const { connectionStore, healthOf } = await import("../../platform/connection/store");
    const health = (id: string) => healthOf(connectionStore.getState().conn[id]);
    // A warm start: the cached machine is there before anything answered.
    expect(hook.result.current.hosts.map((h) => h.id)).toEqual(["local"]);
    expect(health("local")).toBe("connecting");
    await waitFor(() => expect(shell().callsOf("gw_connect_p2p")).toEqual([{ hostId: "p2p:a" }]));
    expect(health("p2p:a")).toBe("connecting");
    // The account says p2p:b is offline, so it is not tried: nothing will be heard from it.
    await waitFor(() => expect(health("p2p:b")).toBe("offline"));
    refuse({ message: "no route" });
    await waitFor(() => expect(health("p2p:a")).toBe("offline"));
    expect(health("local")).toBe("connecting");
  });

  it("refuses to connect a peer-to-peer machine it does not list", async () => {
    const hook = await mount([]);
    await waitFor(() => expect(hook.result.current.hosts.map((h) => h.id)).toEqual(["local"]));
    await expect(hook.result.current.connectSandbox("p2p:zzz")).rejects.toThrow("No saved machine found for p2p:zzz");
  });
});
