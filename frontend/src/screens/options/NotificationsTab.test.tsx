import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { HostRecord } from "../../platform/bridge/types";
import { settingsStore } from "../../platform/storage/settings";
import { shell } from "../../test/shellDouble";
import { Toaster } from "../../platform/toast";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { NotificationsTab } from "./NotificationsTab";
import type { OptionsTabProps } from "../../model/options/types";
import { tabProps } from "../../model/options/testing";

const HOSTS: HostRecord[] = [
  { id: "local", alias: "local", label: "local", kind: "local" },
  { id: "box", alias: "box", label: "Build box", kind: "p2p" },
  { id: "off", alias: "off", label: "Offline one", kind: "p2p" },
];

type Gw = (hostId: string, params: Record<string, unknown>) => unknown;

function mount(gw: Record<string, Gw>, slack: unknown = { user: null, bot: null }) {
  const double = shell();
  double.handle("slack_status", () => slack);
  double.handle("gw_request", (args) => {
    const handler = gw[String(args.method)];
    if (handler === undefined) throw { type: "rpc", code: -32601, message: "Method not found" };
    return handler(String(args.hostId), (args.params ?? {}) as Record<string, unknown>);
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const props: OptionsTabProps = tabProps({ hosts: HOSTS, hostConn: { local: { connected: true, healthy: true }, box: { connected: true, healthy: true }, off: { connected: false, healthy: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>{children}</TooltipProvider>
    </QueryClientProvider>
  );
  render(
    <>
      <NotificationsTab {...props} />
      <Toaster />
    </>,
    { wrapper },
  );
  return double;
}

const PIXEL = { device_id: "pixel-123456789", label: "Pixel", platform: "android", via_account: false, muted: false };

beforeEach(() => settingsStore.getState().reset());

describe("NotificationsTab on this computer", () => {
  it("turns notifications on without asking the system, and gates the test on them", async () => {
    const double = mount({ "push.list": () => ({ devices: [] }) });
    double.handle("plugin:notification|is_permission_granted", () => true);
    double.handle("plugin:notification|notify", () => null);
    expect(screen.getByRole("heading", { name: "On this computer" })).toBeInTheDocument();
    expect(screen.getByText("Turn on notifications to send a test.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Test notification" })).toBeDisabled();
    expect(screen.getByRole("switch", { name: "Play notification sound" })).toBeDisabled();

    fireEvent.click(screen.getByRole("switch", { name: "Enable notifications" }));
    expect(await screen.findByText("Notifications enabled. Your system controls notification permissions.")).toBeInTheDocument();
    expect(settingsStore.getState().notificationsEnabled).toBe(true);
    expect(screen.getByRole("switch", { name: "Play notification sound" })).toHaveAttribute("aria-checked", "true");

    fireEvent.click(screen.getByRole("button", { name: "Test notification" }));
    expect(await screen.findByText(/^Test requested\./)).toBeInTheDocument();
    expect(double.callsOf("plugin:notification|notify")).toHaveLength(1);

    fireEvent.click(screen.getByRole("switch", { name: "Enable notifications" }));
    expect(settingsStore.getState().notificationsEnabled).toBe(false);
  });
});

describe("NotificationsTab pushes", () => {
  it("has no push section on a desktop whose machines list no phone", async () => {
    const double = mount({ "push.list": () => ({ devices: [] }) });
    await waitFor(() => expect(double.callsOf("gw_request").filter((c) => c.method === "push.list")).toHaveLength(2));
    await screen.findByRole("button", { name: "Connect Slack" });
    expect(screen.queryByRole("heading", { name: "Push notifications" })).toBeNull();
  });

  it("lists the phones per connected machine, and gives a failing list its own block", async () => {
    const double = mount({
      "push.list": (host) => {
        if (host === "box") return { devices: [PIXEL, { ...PIXEL, device_id: "acct", label: "", platform: "ios", via_account: true, muted: true }] };
        throw { type: "rpc", code: -32000, message: "push store unreadable" };
      },
    });
    expect(await screen.findByRole("heading", { name: "Push notifications" })).toBeInTheDocument();
    expect(await screen.findByText("push store unreadable")).toBeInTheDocument();
    const box = document.querySelector<HTMLElement>('[data-push-machine="box"]');
    expect(box).not.toBeNull();
    const rows = within(box as HTMLElement);
    expect(rows.getByText("Android")).toBeInTheDocument();
    expect(rows.getByText("iPhone or iPad · via account · muted")).toBeInTheDocument();
    // A phone that came through the account is removed there, not here.
    expect(rows.getAllByRole("button", { name: "Remove" })).toHaveLength(1);
    expect(rows.getByRole("switch", { name: "Push to acct" })).toHaveAttribute("aria-checked", "false");
    expect(double.callsOf("gw_request").some((c) => c.hostId === "off")).toBe(false);
  });

  it("mutes at once and reverts with a toast when the machine refuses", async () => {
    let refuse = false;
    const double = mount({
      "push.list": (host) => ({ devices: host === "box" ? [PIXEL] : [] }),
      "push.set_device_muted": (_host, params) => {
        if (refuse) throw { type: "rpc", code: -32000, message: "disk full" };
        return { devices: [{ ...PIXEL, muted: params.muted === true }] };
      },
    });
    const toggle = await screen.findByRole("switch", { name: "Push to Pixel" });
    fireEvent.click(toggle);
    await waitFor(() => expect(screen.getByRole("switch", { name: "Push to Pixel" })).toHaveAttribute("aria-checked", "false"));
    expect(double.callsOf("gw_request").find((c) => c.method === "push.set_device_muted")?.params).toEqual({ device_id: PIXEL.device_id, muted: true });

    refuse = true;
    fireEvent.click(screen.getByRole("switch", { name: "Push to Pixel" }));
    expect(await screen.findByText("Couldn't change pushes to Pixel: disk full")).toBeInTheDocument();
    expect(screen.getByRole("switch", { name: "Push to Pixel" })).toHaveAttribute("aria-checked", "false");
  });

  it("sends a test push and reports each phone; Remove asks the list again", async () => {
    let listed = [PIXEL];
    const double = mount({
      "push.list": (host) => ({ devices: host === "box" ? listed : [] }),
      "push.test": () => ({ outcomes: [{ device_id: PIXEL.device_id, ok: false, gone: true }] }),
      "push.unregister": () => {
        listed = [];
        return { removed: true };
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Send test" }));
    expect(await screen.findByText("pixel-12: gone, removed")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(double.callsOf("gw_request").filter((c) => c.method === "push.list" && c.hostId === "box")).toHaveLength(2));
    // With no phone left on any machine, a computer shows no push section at all.
    await waitFor(() => expect(screen.queryByRole("heading", { name: "Push notifications" })).toBeNull());
  });
});

describe("NotificationsTab Slack DMs", () => {
  it.each([
    ["nothing connected", { user: null, bot: null }, "Connect Slack"],
    ["one token", { user: { name: "ana", team_name: "acme", team_domain: "acme" }, bot: null }, "Finish setup"],
  ])("offers the Slack dialog with %s", async (_name, status, label) => {
    mount({ "push.list": () => ({ devices: [] }) }, status);
    const button = await screen.findByRole("button", { name: label });
    await waitFor(() => expect(button).toBeEnabled());
    fireEvent.click(button);
    expect(await screen.findByRole("dialog", { name: "Connect Slack" })).toBeInTheDocument();
  });

  it("binds the DM switch to the setting once both tokens are in", async () => {
    mount({ "push.list": () => ({ devices: [] }) }, { user: { name: "ana", team_name: "acme", team_domain: "acme" }, bot: { name: "kest", team_name: "acme", team_domain: "acme" } });
    fireEvent.click(await screen.findByRole("switch", { name: "Send Slack DMs" }));
    expect(settingsStore.getState().slackNotify).toBe(true);
  });
});
