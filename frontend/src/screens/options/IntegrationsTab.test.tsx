import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { HostRecord } from "../../platform/bridge/types";
import { pendingTerminalInput, takeTerminalInput } from "../../model/nav/terminalInput";
import { settingsStore } from "../../platform/storage/settings";
import { shell } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { IntegrationsTab } from "./IntegrationsTab";
import { NotificationsTab } from "./NotificationsTab";
import type { OptionsTabProps } from "../../model/options/types";
import { tabProps } from "../../model/options/testing";

const HOSTS: HostRecord[] = [
  { id: "local", alias: "local", label: "local", kind: "local" },
  { id: "box", alias: "box", label: "Build box", kind: "p2p" },
];

type Answers = { issue?: (host: string) => unknown; linear?: unknown; slack?: unknown };

function mount({ issue = () => ({ cli: "ready", login: "ana" }), linear = { connected: false, user_name: null, org_name: null }, slack = { user: null, bot: null } }: Answers = {}) {
  const double = shell();
  double.handle("linear_status", () => linear);
  double.handle("slack_status", () => slack);
  double.handle("gw_request", (args) => {
    if (args.method === "issue.status") return issue(String(args.hostId));
    if (args.method === "push.list") return { devices: [] };
    throw { type: "rpc", code: -32601, message: "Method not found" };
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const props: OptionsTabProps = tabProps({ hosts: HOSTS, hostConn: { local: { connected: true, healthy: true }, box: { connected: true, healthy: true } } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>{children}</TooltipProvider>
    </QueryClientProvider>
  );
  render(
    <>
      <IntegrationsTab {...props} />
      <NotificationsTab {...props} />
    </>,
    { wrapper },
  );
  return { double, client };
}

const row = (label: string) => {
  const title = screen.getAllByText(label, { selector: "div" }).find((el) => el.parentElement?.parentElement?.classList.contains("border-t"));
  if (title === undefined) throw new Error(`no row ${label}`);
  return within(title.parentElement?.parentElement as HTMLElement);
};

beforeEach(() => {
  settingsStore.getState().reset();
  pendingTerminalInput.setState({ pending: {}, requested: null });
});

describe("IntegrationsTab GitHub", () => {
  it("names a login shared by two machines once", async () => {
    mount();
    expect(await screen.findByText("Signed in as ana on 2 machines")).toBeInTheDocument();
    expect(row("GitHub").getByRole("button", { name: "Manage" })).toBeInTheDocument();
  });

  it("signs a machine in through its terminal, and treats a too-old gateway as without gh", async () => {
    mount({
      issue: (host) => {
        if (host === "box") return { cli: "signed_out", login: null, detail: "token expired" };
        throw { type: "rpc", code: -32601, message: "Method not found" };
      },
    });
    expect(await screen.findByText("This machine: gh not installed · Build box: gh not signed in")).toBeInTheDocument();
    fireEvent.click(row("GitHub").getByRole("button", { name: "Connect" }));
    const dialog = within(await screen.findByRole("dialog", { name: "GitHub" }));
    expect(dialog.getByText("gh isn't signed in. token expired")).toBeInTheDocument();
    expect(dialog.getByText("gh isn't installed. This machine's Kestrane is too old for GitHub issues. Update it to use them.")).toBeInTheDocument();
    fireEvent.click(dialog.getByRole("button", { name: "Sign in" }));
    expect(takeTerminalInput("box")).toBe("gh auth login --web");
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "GitHub" })).toBeNull());
  });
});

describe("IntegrationsTab Linear", () => {
  it("sends the key trimmed, refuses a blank one, and shows the connection afterwards", async () => {
    const { double } = mount();
    double.handle("linear_connect", (args) => {
      if (args.key !== "lin_api_good") throw { code: "unauthorized", message: "Linear rejected this key. Check it and paste it again." };
      const connected = { connected: true, user_name: "ana", org_name: "acme" };
      double.handle("linear_status", () => connected);
      return connected;
    });
    expect(await screen.findByText("Not connected")).toBeInTheDocument();
    await waitFor(() => expect(row("Linear").getByRole("button", { name: "Connect" })).toBeEnabled());
    fireEvent.click(row("Linear").getByRole("button", { name: "Connect" }));
    const dialog = within(await screen.findByRole("dialog", { name: "Connect Linear" }));
    const field = dialog.getByLabelText("Linear API key");
    const submit = dialog.getByRole("button", { name: "Connect" });

    fireEvent.change(field, { target: { value: "   " } });
    expect(submit).toBeDisabled();

    fireEvent.change(field, { target: { value: " lin_api_bad " } });
    fireEvent.click(submit);
    expect(await dialog.findByText("Linear rejected this key. Check it and paste it again.")).toBeInTheDocument();
    expect(field).toHaveAttribute("aria-invalid", "true");
    fireEvent.change(field, { target: { value: " lin_api_good  " } });
    expect(dialog.queryByRole("alert")).toBeNull();
    fireEvent.click(submit);

    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Connect Linear" })).toBeNull());
    expect(double.callsOf("linear_connect").map((a) => a.key)).toEqual(["lin_api_bad", "lin_api_good"]);
    expect(await screen.findByText("Connected as ana (acme)")).toBeInTheDocument();
  });
});

describe("IntegrationsTab Slack", () => {
  it("after disconnecting reads Not connected and both tabs offer to connect again", async () => {
    const { double } = mount({
      linear: { connected: true, user_name: "ana", org_name: null },
      slack: { user: { name: "ana", team_name: "acme", team_domain: "acme" }, bot: { name: "kest", team_name: "acme", team_domain: "acme" } },
    });
    double.handle("slack_disconnect", () => ({ user: null, bot: null }));
    expect(await screen.findByText("Connected as ana (acme)")).toBeInTheDocument();
    fireEvent.click(row("Slack").getByRole("button", { name: "Disconnect" }));
    const confirm = within(await screen.findByRole("dialog", { name: "Disconnect Slack?" }));
    fireEvent.click(confirm.getByRole("button", { name: "Disconnect" }));
    expect(await screen.findByText("Not connected")).toBeInTheDocument();
    expect(double.callsOf("slack_disconnect")).toEqual([{ kind: null }]);
    expect(row("Slack").getByRole("button", { name: "Connect" })).toBeEnabled();
    expect(row("Slack DMs").getByRole("button", { name: "Connect Slack" })).toBeInTheDocument();
  });

  it("offers Finish setup beside Disconnect when one token is in, and the dialog marks the done steps", async () => {
    mount({ slack: { user: { name: "ana", team_name: "acme", team_domain: "acme" }, bot: null } });
    expect(await screen.findByText("Connected as ana (acme). DMs aren't set up.")).toBeInTheDocument();
    expect(row("Slack").getByRole("button", { name: "Disconnect" })).toBeInTheDocument();
    fireEvent.click(row("Slack").getByRole("button", { name: "Finish setup" }));
    const dialog = await screen.findByRole("dialog", { name: "Connect Slack" });
    expect([...dialog.querySelectorAll("[data-step]")].map((s) => s.hasAttribute("data-done"))).toEqual([true, true, false]);
    expect(within(dialog).getByText("Reading as ana (acme).")).toBeInTheDocument();
    expect(within(dialog).getByLabelText("Slack bot token")).toBeInTheDocument();
    expect(within(dialog).getByRole("button", { name: "Done" })).toBeInTheDocument();
  });
});
