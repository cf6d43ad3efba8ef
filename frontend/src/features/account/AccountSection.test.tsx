import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { shell } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { AccountSection } from "./AccountSection";
import { resetRefreshThrottle } from "../../model/account/hooks";

const SITE = "https://site.example";
const ann = { id: "u1", name: " Ann ", email: "ann@example.com", email_verified: true, image: null };
const signedIn = (extra: Record<string, unknown> = {}) => ({
  state: "signed_in",
  user: ann,
  site_origin: SITE,
  checked_at_ms: null,
  last_error: null,
  ...extra,
});
const signingIn = (url = `${SITE}/device?user_code=ABCD-EFGH`) => ({
  state: "signing_in",
  user_code: "ABCD-EFGH",
  verification_url: url,
  expires_at_ms: Date.now() + 61_500,
});
const setting = (value: string, source = "default", fallback = value) => ({ value, source, fallback });
const backend = (site = setting(SITE), relay = setting("https://relay.site.example")) => ({ site_origin: site, relay_url: relay });

function mount(status: unknown, config: unknown = backend()) {
  const double = shell();
  let current = status;
  double.handle("account_status", () => current);
  double.handle("account_refresh", () => current);
  double.handle("backend_config", () => config);
  double.handle("account_machines", () => ({ machines: [], fetched_at_ms: 1, error: null, local_endpoint_id: null, link_error: null }));
  double.handle("plugin:opener|open_url", () => null);
  double.handle("gw_request", () => ({ p2p_relay: "https://relay.site.example" }));
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>{children}</TooltipProvider>
    </QueryClientProvider>
  );
  render(<AccountSection />, { wrapper });
  return {
    double,
    setStatus: (next: unknown) => {
      current = next;
    },
  };
}

beforeEach(() => resetRefreshThrottle());

describe("AccountSection", () => {
  it("signs in with a code: shows it, opens the browser, and follows the native status to signed in", async () => {
    const { double, setStatus } = mount({ state: "signed_out", reason: null });
    double.handle("account_sign_in_begin", () => signingIn());
    fireEvent.click(await screen.findByRole("button", { name: "Sign in" }));
    expect(await screen.findByTestId("account-code")).toHaveTextContent("ABCD-EFGH");
    expect(screen.getByText("Confirm this code at site.example/device")).toBeInTheDocument();
    expect(screen.getByTestId("code-countdown")).toHaveTextContent(/^Expires in 1:0[01]$/);
    await waitFor(() => expect(double.callsOf("plugin:opener|open_url")).toEqual([{ url: `${SITE}/device?user_code=ABCD-EFGH` }]));

    setStatus(signedIn());
    double.emit("account-changed", signedIn());
    expect(await screen.findByText("Ann")).toBeInTheDocument();
    expect(screen.getByText("ann@example.com")).toBeInTheDocument();
    expect(double.callsOf("account_refresh")).toHaveLength(1);
  });

  it("does not open a verification page that is not https, and keeps the code to cancel", async () => {
    const { double } = mount({ state: "signed_out", reason: "Sign-in cancelled." });
    expect(await screen.findByText("Sign-in cancelled.")).toBeInTheDocument();
    double.handle("account_sign_in_begin", () => signingIn("javascript:alert(1)"));
    double.handle("account_sign_in_cancel", () => ({ state: "signed_out", reason: "Sign-in cancelled." }));
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByTestId("account-code");
    fireEvent.click(screen.getByRole("button", { name: "Open browser" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(await screen.findByRole("button", { name: "Sign in" })).toBeInTheDocument();
    expect(double.callsOf("plugin:opener|open_url")).toEqual([]);
    expect(double.callsOf("account_sign_in_cancel")).toHaveLength(1);
  });

  it("keeps the status when the begin fails", async () => {
    const { double } = mount({ state: "signed_out", reason: null });
    double.handle("account_sign_in_begin", () => {
      throw "Couldn't reach site.example: connection failed";
    });
    fireEvent.click(await screen.findByRole("button", { name: "Sign in" }));
    await waitFor(() => expect(double.callsOf("account_sign_in_begin")).toHaveLength(1));
    expect(await screen.findByRole("button", { name: "Sign in" })).toBeEnabled();
    expect(screen.getByText("Not signed in")).toBeInTheDocument();
  });

  it("keeps a failed sign-in on the screen until the next attempt", async () => {
    const { double } = mount({ state: "signed_out", reason: null });
    let answer: () => unknown = () => {
      throw "Couldn't reach site.example: connection failed";
    };
    double.handle("account_sign_in_begin", () => answer());
    fireEvent.click(await screen.findByRole("button", { name: "Sign in" }));
    const shown = await screen.findByRole("alert");
    expect(shown).toHaveTextContent("Couldn't reach site.example: connection failed");
    // Toasts go after a few seconds; this stays, as the only trace of what went wrong.
    let release: (value: unknown) => void = () => {};
    answer = () => new Promise((done) => (release = done));
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    release(signingIn());
    expect(await screen.findByTestId("account-code")).toHaveTextContent("ABCD-EFGH");
  });

  it("keeps a failed sign-out on the screen", async () => {
    const { double } = mount(signedIn());
    double.handle("account_sign_out", () => {
      throw "The shell could not forget the account: disk full";
    });
    fireEvent.click(await screen.findByRole("button", { name: "Sign out" }));
    const buttons = await screen.findAllByRole("button", { name: "Sign out" });
    fireEvent.click(buttons[buttons.length - 1] as HTMLElement);
    expect(await screen.findByRole("alert")).toHaveTextContent("The shell could not forget the account: disk full");
  });

  it("bounds a code too long to be one, instead of drawing it over the row's buttons", async () => {
    mount({ ...signingIn(), user_code: "X".repeat(300_000) });
    const code = await screen.findByTestId("account-code");
    expect(code.textContent?.length).toBeLessThanOrEqual(33);
    expect(code.textContent?.endsWith("…")).toBe(true);
    expect(screen.getByRole("button", { name: "Cancel" })).toBeInTheDocument();
  });

  it("says when the site could not be reached, and signs out after asking", async () => {
    const { double } = mount(signedIn({ last_error: "Couldn't reach site.example: timed out" }));
    expect(await screen.findByText("Couldn't reach site.example. Not checked yet.")).toBeInTheDocument();
    double.handle("account_sign_out", () => ({ state: "signed_out", reason: null }));
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    expect(await screen.findByText("Sign out of Kestrane on this device?")).toBeInTheDocument();
    expect(double.callsOf("account_sign_out")).toHaveLength(0);
    const buttons = screen.getAllByRole("button", { name: "Sign out" });
    fireEvent.click(buttons[buttons.length - 1] as HTMLElement);
    expect(await screen.findByText("Not signed in")).toBeInTheDocument();
    expect(double.callsOf("account_sign_out")).toHaveLength(1);
  });

  it("saves the server settings, the fallback as the default, and shows a refusal inline", async () => {
    const { double } = mount(signedIn());
    const change = await screen.findByRole("button", { name: "Change" });
    await waitFor(() => expect(change).toBeEnabled());
    fireEvent.click(change);
    const site = await screen.findByLabelText("Site URL");
    const relay = screen.getByLabelText("Relay URL");

    fireEvent.change(site, { target: { value: "ftp://other.example" } });
    double.handle("backend_config_set", () => {
      throw "Site URL must be an https URL";
    });
    expect(screen.getByText("Saving signs this device out of site.example.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Site URL must be an https URL");
    fireEvent.change(site, { target: { value: `${SITE}/` } });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText(/Saving signs this device out/)).toBeNull();

    fireEvent.change(relay, { target: { value: " https://relay.mine.example/ " } });
    double.handle("backend_config_set", () => backend(setting(SITE), setting("https://relay.mine.example", "saved", "https://relay.site.example")));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByLabelText("Site URL")).toBeNull());
    expect(double.callsOf("backend_config_set").at(-1)).toEqual({ siteOrigin: null, relayUrl: "https://relay.mine.example" });
    expect(await screen.findByText("site.example · relay relay.mine.example")).toBeInTheDocument();
  });

  it("says when this computer's gateway stays on another relay", async () => {
    const { double } = mount({ state: "signed_out", reason: null });
    double.handle("gw_request", (args) =>
      args.method === "system.status" ? { p2p_relays: ["https://relay.old.example", "https://r2.old.example"] } : null,
    );
    const change = await screen.findByRole("button", { name: "Change" });
    await waitFor(() => expect(change).toBeEnabled());
    fireEvent.click(change);
    expect(await screen.findByText("This machine's gateway stays on relay.old.example, r2.old.example.")).toBeInTheDocument();
    expect(double.callsOf("gw_request")[0]).toMatchObject({ hostId: "local", method: "system.status" });
  });

  it("cannot change settings the environment sets", async () => {
    mount({ state: "signed_out", reason: null }, backend(setting("https://env.example", "env", SITE)));
    const change = await screen.findByRole("button", { name: "Change" });
    await waitFor(() => expect(change).toBeDisabled());
  });
  it("approves a machine's code and removes a machine, showing the site's refusals", async () => {
    const box = { id: "a".repeat(64), host_id: `p2p:${"a".repeat(64)}`, label: "Box", relays: [], online: true, last_seen_at_ms: null };
    const listed = (machines: unknown[]) => ({ machines, fetched_at_ms: 1, error: null, local_endpoint_id: null, link_error: null });
    const { double } = mount(signedIn());
    let machines: unknown[] = [box];
    double.handle("account_machines", () => listed(machines));
    let approvals = 0;
    double.handle("account_machine_approve", () => {
      approvals += 1;
      if (approvals === 1) throw "That code is unknown or has expired; run `gw login` again for a new one";
      return listed(machines);
    });
    double.handle("account_machine_remove", () => {
      machines = [];
      return listed(machines);
    });

    fireEvent.click(await screen.findByRole("button", { name: "Enter a code" }));
    const dialog = await screen.findByRole("dialog", { name: "Enter a code" });
    expect(dialog).toHaveTextContent("The code shown on the machine by gw login.");
    const field = screen.getByRole("textbox", { name: "Code shown on the machine" });
    fireEvent.change(field, { target: { value: "bcdf gh" } });
    expect(screen.getByRole("button", { name: "Approve" })).toBeDisabled();
    fireEvent.change(field, { target: { value: "bcdf ghjk" } });
    fireEvent.click(screen.getByRole("button", { name: "Approve" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("That code is unknown or has expired");
    fireEvent.click(screen.getByRole("button", { name: "Approve" }));
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Enter a code" })).not.toBeInTheDocument());
    expect(double.callsOf("account_machine_approve")).toEqual([{ code: "BCDF-GHJK" }, { code: "BCDF-GHJK" }]);

    fireEvent.click(await screen.findByRole("button", { name: "Remove Box" }));
    fireEvent.click(screen.getByRole("button", { name: "Remove from account" }));
    await waitFor(() => expect(screen.queryByText("Box")).not.toBeInTheDocument());
    expect(double.callsOf("account_machine_remove")).toEqual([{ id: box.id }]);
  });
});
