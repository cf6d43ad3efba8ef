import { QueryClient, QueryClientProvider, focusManager } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { AccountMachine } from "../../platform/bridge/types";
import { connectionStore, updateConnection } from "../../platform/connection/store";
import { savedGatewaysStore } from "../../model/machines/savedGateways";
import { shell } from "../../test/shellDouble";
import { Toaster } from "../../platform/toast";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { AccountSection } from "./AccountSection";
import { resetRefreshThrottle } from "../../model/account/hooks";

const SITE = "https://site.example";
const MIN = 60_000;
const signedIn = {
  state: "signed_in",
  user: { id: "u1", name: "Ann", email: "ann@example.com", email_verified: true, image: null },
  site_origin: SITE,
  checked_at_ms: null,
  last_error: null,
};
const machine = (id: string, label: string, extra: Partial<AccountMachine> = {}): AccountMachine => ({
  id,
  host_id: `p2p:${id}`,
  label,
  relays: [],
  online: false,
  last_seen_at_ms: null,
  ...extra,
});
type Listing = { machines: unknown[]; error?: string | null; local_endpoint_id?: string | null; link_error?: string | null };
const listed = ({ machines, error = null, local_endpoint_id = null, link_error = null }: Listing) => ({
  machines,
  fetched_at_ms: 1,
  error,
  local_endpoint_id,
  link_error,
});

/** A promise the test settles when it wants to look at the state in between. */
function deferred<T = unknown>() {
  let resolve: (value: T) => void = () => {};
  let reject: (reason: unknown) => void = () => {};
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

let client = new QueryClient();

function mount(first: Listing | (() => unknown)) {
  const double = shell();
  double.handle("account_status", () => signedIn);
  double.handle("account_refresh", () => signedIn);
  double.handle("backend_config", () => ({
    site_origin: { value: SITE, source: "default", fallback: SITE },
    relay_url: { value: "https://relay.site.example", source: "default", fallback: "https://relay.site.example" },
  }));
  double.handle("account_machines", typeof first === "function" ? first : () => listed(first));
  double.handle("host_forget", () => null);
  client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>
        {children}
        <Toaster />
      </TooltipProvider>
    </QueryClientProvider>
  );
  render(<AccountSection />, { wrapper });
  return double;
}

const rowTexts = () => screen.getAllByTestId("account-machine").map((row) => row.textContent);

beforeEach(() => {
  resetRefreshThrottle();
  savedGatewaysStore.setState({ gateways: [] });
  connectionStore.setState({ conn: {} });
});

describe("the account's machines", () => {
  it("shows each machine's dot, label and status, the one of this computer included", async () => {
    const now = Date.now();
    mount({
      local_endpoint_id: "e-here",
      machines: [
        machine("e-here", "Laptop", { online: true }),
        machine("e-box", "Box", { online: true, relays: ["https://relay.site.example"] }),
        machine("e-old", "Old", { last_seen_at_ms: now - 5 * MIN }),
        machine("e-new", "Never"),
      ],
    });
    await waitFor(() => expect(rowTexts()).toEqual(["LaptopThis computer", "Box", "OldOffline · seen 5 min ago", "NeverOffline"]));
    const dots = screen.getAllByTestId("account-machine").map((row) => within(row).getByRole("img").getAttribute("aria-label"));
    expect(dots).toEqual(["Online", "Online", "Offline", "Offline"]);
    expect(screen.queryByText(/None yet/)).toBeNull();
  });

  it("leaves out a machine it cannot read and shows the others", async () => {
    mount({ machines: [machine("e-a", "Alpha"), { id: "e-b", label: 5 }, machine("e-c", "Gamma")] });
    await waitFor(() => expect(rowTexts()).toEqual(["AlphaOffline", "GammaOffline"]));
  });

  it("arms the removal first, and Keep disarms it", async () => {
    const double = mount({ machines: [machine("e-a", "Alpha"), machine("e-b", "Beta")] });
    fireEvent.click(await screen.findByRole("button", { name: "Remove Alpha" }));
    expect(screen.getByRole("button", { name: "Remove from account" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Keep" }));
    expect(screen.queryByRole("button", { name: "Remove from account" })).toBeNull();
    expect(screen.getByRole("button", { name: "Remove Alpha" })).toBeInTheDocument();
    expect(double.callsOf("account_machine_remove")).toEqual([]);
  });

  it.each([
    { name: "a machine paired elsewhere is also forgotten here", saved: false, forgets: [{ hostId: "p2p:e-b" }] },
    { name: "a machine paired on this page stays saved", saved: true, forgets: [] },
  ])("removes a machine at once on the second press: $name", async ({ saved, forgets }) => {
    if (saved) savedGatewaysStore.getState().add({ id: "p2p:e-b", label: "Beta", addr: "e-b" });
    updateConnection("p2p:e-b", () => ({ connected: true, healthy: true }));
    let machines = [machine("e-a", "Alpha"), machine("e-b", "Beta", { online: true }), machine("e-c", "Gamma")];
    const double = mount(() => listed({ machines }));
    const removal = deferred();
    double.handle("account_machine_remove", () => removal.promise);

    fireEvent.click(await screen.findByRole("button", { name: "Remove Beta" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove from account" }));
    await waitFor(() => expect(rowTexts()).toEqual(["AlphaOffline", "GammaOffline"]));
    expect(screen.getByRole("button", { name: "Remove Alpha" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Remove Gamma" })).toBeDisabled();

    const fetchesBefore = double.callsOf("account_machines").length;
    machines = [machines[0] as AccountMachine, machines[2] as AccountMachine];
    removal.resolve(listed({ machines }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Remove Alpha" })).toBeEnabled());
    await waitFor(() => expect(double.callsOf("account_machines").length).toBeGreaterThan(fetchesBefore));
    expect(double.callsOf("account_machine_remove")).toEqual([{ id: "e-b" }]);
    expect(double.callsOf("host_forget")).toEqual(forgets);
    expect(connectionStore.getState().conn["p2p:e-b"] === undefined).toBe(!saved);
    expect(rowTexts()).toEqual(["AlphaOffline", "GammaOffline"]);
    expect(screen.queryByRole("button", { name: "Remove from account" })).toBeNull();
  });

  it("puts a refused machine back where it was and says why", async () => {
    let answer: () => unknown = () => listed({ machines: [machine("e-a", "Alpha"), machine("e-b", "Beta"), machine("e-c", "Gamma")] });
    const double = mount(() => answer());
    const removal = deferred();
    double.handle("account_machine_remove", () => removal.promise);

    fireEvent.click(await screen.findByRole("button", { name: "Remove Beta" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove from account" }));
    await waitFor(() => expect(rowTexts()).toEqual(["AlphaOffline", "GammaOffline"]));
    // The list fetched after the refusal never comes, so what shows is the page's own rollback.
    answer = () => new Promise(() => {});
    removal.reject("The site refused to remove the machine (HTTP 500)");
    expect(await screen.findByText("The site refused to remove the machine (HTTP 500)")).toBeInTheDocument();
    await waitFor(() => expect(rowTexts()).toEqual(["AlphaOffline", "BetaOffline", "GammaOffline"]));
    expect(double.callsOf("host_forget")).toEqual([]);
    expect(screen.getByRole("button", { name: "Remove from account" })).toBeEnabled();
  });

  it("a fetch already on its way does not bring a removed machine back", async () => {
    const all = [machine("e-a", "Alpha"), machine("e-b", "Beta")];
    let answer: () => unknown = () => listed({ machines: all });
    const double = mount(() => answer());
    await screen.findByRole("button", { name: "Remove Beta" });
    // A refetch (the window regained focus) that answers only after the removal began.
    const slow = deferred();
    answer = () => slow.promise;
    const fetchesBefore = double.callsOf("account_machines").length;
    act(() => {
      focusManager.setFocused(false);
      focusManager.setFocused(true);
    });
    await waitFor(() => expect(double.callsOf("account_machines").length).toBeGreaterThan(fetchesBefore));
    const removal = deferred();
    double.handle("account_machine_remove", () => removal.promise);
    fireEvent.click(screen.getByRole("button", { name: "Remove Beta" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove from account" }));
    await waitFor(() => expect(rowTexts()).toEqual(["AlphaOffline"]));
    answer = () => new Promise(() => {});
    slow.resolve(listed({ machines: all }));
    // Idle once the late answer was either dropped or written.
    await waitFor(() => expect(client.getQueryState(["account-machines"])?.fetchStatus).toBe("idle"));
    expect(rowTexts()).toEqual(["AlphaOffline"]);
    act(() => focusManager.setFocused(undefined));
  });

  it("offers to link connected machines the account does not list, one at a time", async () => {
    savedGatewaysStore.getState().add({ id: "p2p:e-paired", label: "Paired box", addr: "e-paired" });
    savedGatewaysStore.getState().add({ id: "p2p:e-asleep", label: "Asleep box", addr: "e-asleep" });
    savedGatewaysStore.getState().add({ id: "p2p:e-box", label: "Box (saved)", addr: "e-box" });
    for (const host of ["local", "p2p:e-paired", "p2p:e-box"]) updateConnection(host, () => ({ connected: true, healthy: true }));
    let linkError: string | null = null;
    const double = mount(() => listed({ machines: [machine("e-box", "Box")], local_endpoint_id: "e-here", link_error: linkError }));

    const rows = await screen.findAllByTestId("unlinked-machine");
    expect(rows.map((row) => row.textContent)).toEqual(["This computerNot linkedLink", "Paired boxNot linkedLink"]);

    const linking = deferred();
    double.handle("account_link_host", () => linking.promise);
    fireEvent.click(within(rows[1] as HTMLElement).getByRole("button", { name: "Link" }));
    expect(await within(rows[1] as HTMLElement).findByRole("button", { name: "Linking…" })).toBeDisabled();
    expect(within(rows[0] as HTMLElement).getByRole("button", { name: "Link" })).toBeDisabled();
    const fetchesBefore = double.callsOf("account_machines").length;
    linking.resolve(null);
    await waitFor(() => expect(double.callsOf("account_machines").length).toBeGreaterThan(fetchesBefore));
    await waitFor(() => expect(within(rows[0] as HTMLElement).getByRole("button", { name: "Link" })).toBeEnabled());
    expect(double.callsOf("account_link_host")).toEqual([{ hostId: "p2p:e-paired" }]);

    const refusal = "This machine's gateway is too old to link to an account; update it first";
    double.handle("account_link_host", () => {
      linkError = `This machine: ${refusal}`;
      throw refusal;
    });
    fireEvent.click(within(rows[0] as HTMLElement).getByRole("button", { name: "Link" }));
    expect(await screen.findByText(refusal)).toBeInTheDocument();
    const line = await screen.findByText(`Couldn't link a machine: This machine: ${refusal}`);
    expect(line).toHaveAttribute("title", `This machine: ${refusal}`);
    expect(double.callsOf("account_link_host").at(-1)).toEqual({ hostId: "local" });
  });

  it.each([
    {
      name: "nothing at all: the hint to run gw login",
      listing: () => listed({ machines: [] }),
      shows: "None yet.\u00a0Run\u00a0gw login\u00a0on a server to add one.",
    },
    {
      name: "a refresh the site refused",
      listing: () => listed({ machines: [], error: "Couldn't reach site.example: timed out" }),
      shows: "Couldn't refresh machines: Couldn't reach site.example: timed out",
    },
    {
      name: "an answer that cannot be read",
      listing: () => ({ machines: "none" }),
      shows: "Couldn't refresh machines: The account's machines could not be read.",
    },
  ])("says so: $name", async ({ listing, shows }) => {
    mount(listing);
    const text = await screen.findByText((_, element) => element?.tagName === "P" && element.textContent === shows);
    if (shows.startsWith("Couldn't")) expect(text).toHaveAttribute("title", shows.slice("Couldn't refresh machines: ".length));
  });

  it("has no empty hint while a machine can be linked", async () => {
    updateConnection("local", () => ({ connected: true, healthy: true }));
    mount({ machines: [], local_endpoint_id: "e-here" });
    expect(await screen.findByTestId("unlinked-machine")).toHaveTextContent("This computer");
    expect(screen.queryByText(/None yet/)).toBeNull();
  });
});
