import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { shell } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { MachinesScreen, type MachinesScreenProps } from "./MachinesScreen";

const ann = { id: "u1", name: "Ann", email: "ann@example.com", email_verified: true, image: null };
const SIGNED_IN = { state: "signed_in", user: ann, site_origin: "https://site.example", checked_at_ms: null, last_error: null };
const machine = (id: string, label: string, online: boolean) => ({
  id,
  host_id: `p2p:${id}`,
  label,
  relays: ["https://relay.example"],
  online,
  last_seen_at_ms: null,
});

function mount(screenName: MachinesScreenProps["screen"], { status = SIGNED_IN as unknown, machines = [] as unknown[], machinesError = null as string | null } = {}) {
  const double = shell();
  double.handle("account_status", () => status);
  double.handle("account_machines", () => ({ machines, fetched_at_ms: 1, error: machinesError, local_endpoint_id: null, link_error: null }));
  double.handle("backend_config", () => ({
    site_origin: { value: "https://site.example", source: "default", fallback: "https://site.example" },
    relay_url: { value: "https://relay.example", source: "default", fallback: "https://relay.example" },
  }));
  const onPaired = vi.fn();
  const opening: Array<{ hostId: string; resolve: () => void; reject: (e: unknown) => void }> = [];
  const onOpenMachine = vi.fn(
    (hostId: string) =>
      new Promise<void>((resolve, reject) => {
        opening.push({ hostId, resolve, reject });
      }),
  );
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>{children}</TooltipProvider>
    </QueryClientProvider>
  );
  render(<MachinesScreen screen={screenName} onPaired={onPaired} onOpenMachine={onOpenMachine} />, { wrapper });
  return { double, onPaired, onOpenMachine, opening };
}

describe("MachinesScreen", () => {
  it("opens one machine at a time and shows a failure on its row", async () => {
    const { onOpenMachine, opening } = mount("machines", { machines: [machine("aaa", "Alpha", true), machine("bbb", "Beta", false)] });
    const list = await screen.findByRole("list", { name: "Machines" });
    expect(screen.getByTestId("signed-in-email")).toHaveTextContent("ann@example.com");
    const alpha = within(list).getByRole("button", { name: /Alpha/ });
    const beta = within(list).getByRole("button", { name: /Beta/ });
    expect(beta).toHaveTextContent("Offline");

    fireEvent.click(beta);
    expect(beta).toHaveTextContent("Connecting…");
    expect(alpha).toBeDisabled();
    fireEvent.click(alpha);
    expect(onOpenMachine.mock.calls).toEqual([["p2p:bbb"]]);

    opening[0]?.reject("The machine didn't answer");
    await waitFor(() => expect(beta).toHaveTextContent("The machine didn't answer"));
    expect(alpha).toBeEnabled();

    // Trying again clears the old error while it connects.
    fireEvent.click(beta);
    expect(beta).toHaveTextContent("Connecting…");
    expect(beta).not.toHaveTextContent("didn't answer");
    opening[1]?.resolve();
    await waitFor(() => expect(alpha).toBeEnabled());
  });

  it.each([
    { name: "an empty list", machines: [], error: null, text: "No machines yet. Sign in to Kestrane on one, or run gw login there." },
    { name: "a failed refresh", machines: [machine("aaa", "Alpha", true)], error: "site unreachable", text: "Couldn't refresh machines: site unreachable" },
  ])("says so for $name", async ({ machines, error, text }) => {
    mount("machines", { machines, machinesError: error });
    expect(await screen.findByText((_, element) => element?.tagName === "P" && element.textContent === text)).toBeInTheDocument();
    expect(screen.queryByText("Loading machines")).toBeNull();
  });

  it.each([
    { typed: "abcd efgh", shown: "ABCD-EFGH", enabled: false },
    { typed: "bcdf2345", shown: "BCDF-2345", enabled: true },
    { typed: "bcdf23459", shown: "BCDF-2345", enabled: true },
  ])("code field: $typed becomes $shown", async ({ typed, shown, enabled }) => {
    mount("machines");
    fireEvent.click(await screen.findByRole("button", { name: "Enter a code" }));
    const field = screen.getByRole("textbox", { name: "Code shown on the machine" });
    fireEvent.change(field, { target: { value: typed } });
    expect(field).toHaveValue(shown);
    expect(screen.getByRole("button", { name: "Approve" })).toHaveProperty("disabled", !enabled);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getByRole("button", { name: "Enter a code" })).toBeInTheDocument();
  });

  it("sign-in: shows the reason, and a code with its countdown while signing in", async () => {
    const { double } = mount("sign-in", { status: { state: "signed_out", reason: "Your session ended." } });
    expect(await screen.findByText("Your session ended.")).toBeInTheDocument();
    expect(screen.getByText("Sign in to reach your machines.")).toBeInTheDocument();
    double.handle("account_sign_in_begin", () => ({
      state: "signing_in",
      user_code: "WXYZ-2345",
      verification_url: "https://site.example/device",
      expires_at_ms: Date.now() + 90_000,
    }));
    double.handle("plugin:opener|open_url", () => null);
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect(await screen.findByTestId("sign-in-code")).toHaveTextContent("WXYZ-2345");
    expect(screen.getByText("Confirm this code in the browser")).toBeInTheDocument();
    expect(screen.getByTestId("code-countdown")).toHaveTextContent(/^Expires in 1:(29|30)$/);
    expect(screen.getByRole("button", { name: "Open browser" })).toBeInTheDocument();
  });

  it.each([
    { name: "as the only way, without Cancel", from: "pairing" as const, cancel: false },
    { name: "from sign-in, with Cancel back", from: "sign-in" as const, cancel: true },
  ])("pairing $name", async ({ from, cancel }) => {
    mount(from, { status: { state: "signed_out", reason: null } });
    if (from !== "pairing") fireEvent.click(await screen.findByRole("button", { name: "Use a pairing string" }));
    expect(await screen.findByRole("heading", { name: "Connect a machine" })).toBeInTheDocument();
    expect(screen.getByText(/on the machine and paste what it prints\./)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Sign in" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Cancel" }) !== null).toBe(cancel);
    if (cancel) {
      fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
      expect(await screen.findByText("Sign in to reach your machines.")).toBeInTheDocument();
    }
  });
});
