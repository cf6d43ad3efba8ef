import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, renderHook, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { HostRecord } from "../../platform/bridge/types";
import type { ConnectionRecord } from "../../platform/connection/store";
import { mergeHosts } from "../../model/machines/hosts";
import { savedGatewaysStore, useSavedGateways, type SavedGateway } from "../../model/machines/savedGateways";
import { portSettings } from "../../platform/storage/stores";
import { shell } from "../../test/shellDouble";
import { Toaster } from "../../platform/toast";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { gatewayUpdateEntry, gwUpdateStore, resetGatewayUpdates } from "../../model/updates/gatewayUpdates";
import { MachinesTab, useMachinesTabState } from "./MachinesTab";
import type { OptionsTabProps } from "../../model/options/types";
import { tabProps } from "../../model/options/testing";

const LOCAL: HostRecord = { id: "local", alias: "", label: "local", kind: "local" };
const attic: SavedGateway = { id: "p2p:attic", label: "Attic", addr: "attic" };
const basement: SavedGateway = { id: "p2p:basement", label: "Basement", addr: "basement" };
const UP: ConnectionRecord = { connected: true, healthy: true };

type Setup = {
  saved?: SavedGateway[];
  conn?: Record<string, ConnectionRecord>;
  account?: unknown;
  accountMachines?: unknown[];
  connectSandbox?: (id: string) => Promise<void>;
};

function Harness({ base, shown }: { base: Omit<OptionsTabProps, "hosts" | "savedGateways">; shown: boolean }) {
  const saved = useSavedGateways();
  const hosts = mergeHosts([LOCAL], saved, [], null);
  const state = useMachinesTabState(hosts);
  return shown ? <MachinesTab {...base} hosts={hosts} savedGateways={saved} state={state} /> : <p>another tab</p>;
}

function mount({ saved = [], conn = {}, account = { state: "signed_out" }, accountMachines = [], connectSandbox = async () => {} }: Setup = {}) {
  savedGatewaysStore.setState({ gateways: saved });
  const double = shell();
  double.handle("account_status", () => account);
  double.handle("account_machines", () => ({ machines: accountMachines, fetched_at_ms: 1, error: null, local_endpoint_id: null, link_error: null }));
  double.handle("backend_config", () => ({ site_origin: { value: "", source: "", fallback: "" }, relay_url: { value: "", source: "", fallback: "" } }));
  double.handle("host_forget", () => null);
  double.handle("gw_request", ({ method }) => {
    if (method === "vozozor.status") return { vozozores: [{ vozozor: "a", label: "A", installed: true, auth: "yes" }] };
    if (method === "system.status") return {};
    throw { type: "rpc", code: -32601, message: "method not found" };
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const calls: Record<string, string[]> = { connect: [], setup: [], agents: [], changed: [] };
  const base: Omit<OptionsTabProps, "hosts" | "savedGateways"> = {
    hostConn: conn,
    hostCompat: {},
    connectSandbox: async (id) => {
      calls.connect?.push(id);
      await connectSandbox(id);
    },
    connectGateway: () => {},
    onSavedMachinesChanged: () => calls.changed?.push("changed"),
    onRunSetup: (id) => calls.setup?.push(id),
    onOpenAgents: (id) => calls.agents?.push(id),
    localUpdateFailure: null,
    dismissLocalUpdateFailure: () => {},
  };
  const ui = (shown: boolean) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>
        <Harness base={base} shown={shown} />
        <Toaster />
      </TooltipProvider>
    </QueryClientProvider>
  );
  const view = render(ui(true));
  return { double, calls, show: (shown: boolean) => view.rerender(ui(shown)) };
}

const card = (id: string) => document.getElementById(`fleet-card-${id}`) as HTMLElement;

async function menuItems(name: string): Promise<string[]> {
  fireEvent.pointerDown(screen.getByRole("button", { name: `${name} options` }), { button: 0, ctrlKey: false });
  await screen.findByRole("menu");
  return screen.getAllByRole("menuitem").map((i) => i.textContent ?? "");
}

beforeEach(() => {
  resetGatewayUpdates();
  portSettings.setState({ autoForward: true, ignored: {} });
});

describe("MachinesTab cards", () => {
  it("offers no removal of this computer, and removal of another machine", async () => {
    mount({ saved: [attic] });
    expect(await menuItems("This machine")).toEqual(["Run setup again"]);
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    expect(await menuItems("Attic")).toEqual(["Run setup again", "Remove…"]);
  });

  it("forgets a saved machine with Undo, which brings it back without forgetting it natively", async () => {
    const { double, calls } = mount({ saved: [attic] });
    await menuItems("Attic");
    fireEvent.click(screen.getByText("Remove…"));
    fireEvent.click(await within(card(attic.id)).findByRole("button", { name: "Confirm remove" }));
    await waitFor(() => expect(card(attic.id)).toBeNull());
    expect(calls.changed).toEqual(["changed"]);
    fireEvent.click(await screen.findByRole("button", { name: "Undo" }));
    await waitFor(() => expect(card(attic.id)).not.toBeNull());
    expect(calls.changed).toEqual(["changed", "changed"]);
    expect(within(card(attic.id)).queryByRole("button", { name: "Confirm remove" })).toBeNull();
    expect(double.callsOf("host_forget")).toEqual([]);
  });

  it("takes an account machine off the account on the second press", async () => {
    const machine = { id: "m-1", host_id: "p2p:m-1", label: "Loft", relays: [], online: true, last_seen_at_ms: null };
    const signedIn = { state: "signed_in", user: { id: "u", name: "Ann", email: "a@x", email_verified: true, image: null }, site_origin: "https://s", checked_at_ms: null, last_error: null };
    savedGatewaysStore.setState({ gateways: [] });
    const double = shell();
    double.handle("account_machine_remove", () => ({ machines: [], fetched_at_ms: 2, error: null, local_endpoint_id: null, link_error: null }));
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    double.handle("account_status", () => signedIn);
    double.handle("account_machines", () => ({ machines: [machine], fetched_at_ms: 1, error: null, local_endpoint_id: null, link_error: null }));
    double.handle("host_forget", () => null);
    function AccountHarness() {
      const hosts = mergeHosts([LOCAL], [], [machine], null);
      const state = useMachinesTabState(hosts);
      const props: OptionsTabProps = tabProps({ hosts: hosts, hostConn: {} });
      return <MachinesTab {...props} state={state} />;
    }
    render(
      <QueryClientProvider client={client}>
        <TooltipProvider>
          <AccountHarness />
          <Toaster />
        </TooltipProvider>
      </QueryClientProvider>,
    );
    // The account's list must be known before a removal can tell an account machine.
    await waitFor(() => expect(double.callsOf("account_machines")).toHaveLength(1));
    await menuItems("Loft");
    fireEvent.click(screen.getByText("Remove…"));
    fireEvent.click(await screen.findByRole("button", { name: "Confirm remove" }));
    expect(await screen.findByText("Removed Loft from your account")).toBeInTheDocument();
    expect(double.callsOf("account_machine_remove")).toEqual([{ id: "m-1" }]);
  });

  it("refuses a name another machine has, and renames to a free one", async () => {
    const { calls } = mount({ saved: [attic, basement] });
    fireEvent.click(within(card(attic.id)).getByRole("button", { name: "Attic" }));
    const field = screen.getByRole("textbox", { name: "Machine name" });
    fireEvent.change(field, { target: { value: "basement" } });
    expect(screen.getByRole("alert")).toHaveTextContent("Another machine is already basement.kest.");
    fireEvent.keyDown(field, { key: "Enter" });
    expect(screen.getByRole("textbox", { name: "Machine name" })).toBeInTheDocument();
    expect(savedGatewaysStore.getState().gateways[0]?.label).toBe("Attic");

    fireEvent.change(field, { target: { value: " Loft 2 " } });
    expect(screen.getByText("loft-2.kest")).toBeInTheDocument();
    fireEvent.keyDown(field, { key: "Enter" });
    expect(savedGatewaysStore.getState().gateways[0]?.label).toBe("Loft 2");
    expect(calls.changed).toEqual(["changed"]);
    expect(within(card(attic.id)).getByRole("button", { name: "Loft 2" })).toBeInTheDocument();
  });

  it("connects a machine that is not up, shows its failure, and offers sign-in where the relay needs it", async () => {
    const { calls } = mount({
      saved: [attic, basement],
      conn: { local: UP, [basement.id]: { connected: false, healthy: true, needsSignIn: true } },
      connectSandbox: async () => {
        throw "relay refused";
      },
    });
    expect(within(card("local")).queryByRole("button", { name: "Connect" })).toBeNull();
    expect(await within(card("local")).findByText("1 agent")).toBeInTheDocument();
    fireEvent.click(within(card("local")).getByRole("button", { name: "Agents →" }));
    expect(calls.agents).toEqual(["local"]);

    fireEvent.click(within(card(attic.id)).getByRole("button", { name: "Connect" }));
    expect(await within(card(attic.id)).findByText("relay refused")).toBeInTheDocument();
    expect(calls.connect).toEqual([attic.id]);

    expect(await within(card(basement.id)).findByText("Sign in to connect")).toBeInTheDocument();
    expect(within(card(basement.id)).getByRole("button", { name: "Sign in" })).toBeInTheDocument();
    expect(within(card(basement.id)).queryByRole("button", { name: "Connect" })).toBeNull();
  });

  it("shows a remote machine's update in progress and its failed update until dismissed", async () => {
    gwUpdateStore.getState().patch(attic.id, {
      sending: { version: "0.2.0", sent: 1_500_000, total: 3_000_000 },
      syncNote: "upload refused",
      failure: { state: "failed", target_version: null, message: "no space left", log_tail: ["df: 100%"] },
    });
    mount({ saved: [attic] });
    const remote = within(card(attic.id));
    expect(remote.getByText("Sending Gateway 0.2.0 · 1.5 of 3.0 MB…")).toBeInTheDocument();
    expect(remote.getByText("upload refused")).toBeInTheDocument();
    const notice = remote.getByRole("alert");
    expect(notice).toHaveTextContent("Gateway update to the app's version failed — the machine kept its previous version.");
    expect(notice).toHaveTextContent("no space left");
    expect(notice).toHaveTextContent("df: 100%");
    fireEvent.click(within(notice).getByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(remote.queryByRole("alert")).toBeNull());
    expect(gatewayUpdateEntry(attic.id).failure).toBeUndefined();
  });

  it("keeps an armed removal and the open add form across a tab switch", async () => {
    const { show } = mount({ saved: [attic] });
    await menuItems("Attic");
    fireEvent.click(screen.getByText("Remove…"));
    fireEvent.click(screen.getByRole("button", { name: "Add a machine" }));
    show(false);
    expect(screen.getByText("another tab")).toBeInTheDocument();
    show(true);
    expect(within(card(attic.id)).getByRole("button", { name: "Confirm remove" })).toBeInTheDocument();
    expect(screen.getByRole("combobox", { name: "How to add it" })).toHaveValue("account");
    fireEvent.change(screen.getByRole("combobox", { name: "How to add it" }), { target: { value: "pairing" } });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.getByText("with your account, SSH, or a pairing string")).toBeInTheDocument();
  });
});

describe("useMachinesTabState", () => {
  it("drops the armed removal of a machine no longer listed", () => {
    const two: HostRecord[] = [LOCAL, { id: attic.id, alias: "attic", label: "Attic", kind: "p2p" }];
    const { result, rerender } = renderHook(({ hosts }) => useMachinesTabState(hosts, ["pairing"]), { initialProps: { hosts: two } });
    act(() => result.current.setConfirmRemove(attic.id, true));
    expect(result.current.confirmRemove).toEqual({ [attic.id]: true });
    rerender({ hosts: [LOCAL] });
    expect(result.current.confirmRemove).toEqual({});
    rerender({ hosts: two });
    expect(result.current.confirmRemove).toEqual({});
    expect(result.current.addMode).toBe("pairing");
  });
});

describe("Localhost ports", () => {
  it("lists a machine's ignored ports in numeric order and forwards one again", () => {
    portSettings.setState({ autoForward: true, ignored: { local: [3000, 80] } });
    mount();
    const ports = screen.getAllByText(/^:\d+$/).map((p) => p.textContent);
    expect(ports).toEqual([":80", ":3000"]);
    fireEvent.click(screen.getByRole("button", { name: "Forward :80 from This machine again" }));
    expect(portSettings.getState().ignored).toEqual({ local: [3000] });
    fireEvent.click(screen.getByRole("switch", { name: "Forward agents' ports to localhost automatically" }));
    expect(portSettings.getState().autoForward).toBe(false);
  });
});
