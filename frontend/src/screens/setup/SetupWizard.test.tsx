import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { HostRecord } from "../../platform/bridge/types";
import { savedGatewaysStore } from "../../model/machines/savedGateways";
import { shell } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { SetupWizard, type SetupWizardProps } from "./SetupWizard";

const LOCAL: HostRecord = { id: "local", alias: "local", label: "Workstation", kind: "local" };
const BOX: HostRecord = { id: "p2p:boxendpoint0123456789", alias: "boxendpoint0123456789", label: "Box", kind: "p2p" };
const NOT_CONNECTED = { type: "not_connected", host_id: "x" };

const agent = (vozozor: string, installed: boolean, auth: "yes" | "no" | "unknown") => ({
  vozozor,
  label: vozozor[0]?.toUpperCase() + vozozor.slice(1),
  installed,
  auth,
  version: installed ? "1.0.0" : null,
  detail: "",
  auth_methods: [{ id: "key", kind: "paste", label: "API key" }],
});

/** `hang`: the machine never answers. */
type Machine = { hello: Array<unknown>; agents: unknown[]; hang?: boolean };

/** A gateway per host: `hello` answers in turn (`{ throw }` rejects), `vozozor.status` the host's agents. */
function gateways(machines: Record<string, Machine>) {
  const double = shell();
  double.handle("host_connect", () => null);
  double.handle("local_gateway_install_command", () => "'/opt/Kestrane app/gw' service install");
  double.handle("gw_connect_p2p", () => null);
  double.handle("pairing_save", () => null);
  double.handle("plugin:app|version", () => "2.0.0");
  double.handle("account_status", () => ({ state: "signed_in", user: null, site_origin: "https://site.example", checked_at_ms: null, last_error: null }));
  double.handle("backend_config", () => ({
    site_origin: { value: "https://site.example", source: "default", fallback: "https://site.example" },
    relay_url: { value: "https://relay.example", source: "default", fallback: "https://relay.example" },
  }));
  double.handle("gw_request", ({ hostId, method }) => {
    const machine = machines[String(hostId)];
    if (machine === undefined) throw NOT_CONNECTED;
    if (machine.hang === true) return new Promise(() => {});
    if (method === "hello") {
      const next = machine.hello.length > 1 ? machine.hello.shift() : machine.hello[0];
      if (typeof next === "object" && next !== null && "throw" in next) throw next.throw;
      return next;
    }
    if (method === "vozozor.status") return { vozozores: machine.agents };
    if (String(method).endsWith("_status")) return { jobs: [] };
    return {};
  });
  return double;
}

function mount(props: Partial<SetupWizardProps> = {}) {
  const onDone = vi.fn();
  const onClose = vi.fn();
  const connectGateway = vi.fn();
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>{children}</TooltipProvider>
    </QueryClientProvider>
  );
  render(<SetupWizard hosts={[LOCAL, BOX]} connectGateway={connectGateway} onDone={onDone} onManageHosts={() => {}} {...props} />, { wrapper });
  return { onDone, onClose, connectGateway };
}

const footerButton = (name: string | RegExp) => within(screen.getByRole("contentinfo")).getByRole("button", { name });
const rail = () => screen.getByRole("navigation", { name: "Setup progress" });
const railIcon = (title: string) => rail().querySelector(`[data-step="${title}"]`)?.getAttribute("data-icon");

beforeEach(() => savedGatewaysStore.setState({ gateways: [{ id: BOX.id, label: "Box", addr: BOX.alias }] }));

describe("SetupWizard", () => {
  it("shows a stopped local gateway with the service command, and Retry connects again", async () => {
    const double = gateways({ local: { hello: [{ throw: NOT_CONNECTED }, { gateway_version: "0.9.1" }], agents: [agent("alpha", true, "yes")] } });
    mount();
    expect(screen.getByRole("heading", { name: "Where should your agents run?" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Use this machine" }));
    expect(await screen.findByRole("heading", { name: "Couldn't reach Workstation" })).toHaveFocus();
    // The app's own gw is not on PATH: the command names it by its full path.
    expect(await screen.findByText("'/opt/Kestrane app/gw' service install")).toBeInTheDocument();
    expect(railIcon("Connect")).toBe("error");
    expect(screen.getByTestId("setup-machine-dot")).toHaveAttribute("data-state", "error");
    expect(double.callsOf("host_connect")).toEqual([{ hostId: "local" }]);

    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByRole("heading", { name: "Agents on Workstation" })).toBeInTheDocument();
    expect(double.callsOf("host_connect")).toHaveLength(2);
    expect(within(rail()).getByText("gateway 0.9.1")).toBeInTheDocument();
    // By the retry the app's version is known, and the gateway is told it.
    expect(double.callsOf("gw_request").filter((c) => c.method === "hello").at(-1)?.params).toEqual({ protocol: 1, client_version: "2.0.0" });
  });

  it("re-pairs a paired machine that is not connected on the first hello", async () => {
    const double = gateways({ [BOX.id]: { hello: [{ throw: NOT_CONNECTED }, { gateway_version: "1.0" }], agents: [agent("alpha", true, "yes")] } });
    mount({ initialHostId: BOX.id, onClose: () => {} });
    expect(await screen.findByRole("heading", { name: "Agents on Box" })).toBeInTheDocument();
    expect(double.callsOf("gw_connect_p2p")).toEqual([{ hostId: BOX.id }]);
    expect(double.callsOf("gw_request").filter((c) => c.method === "hello")).toHaveLength(2);
  });

  it("opened for one machine starts connecting it at once and keeps the choice on it", async () => {
    gateways({});
    mount({ initialHostId: BOX.id, onClose: () => {} });
    expect(screen.queryByRole("heading", { name: /machine/i })).toBeNull();
    expect(screen.getByText("Through the relay · boxendpoint01234…")).toBeInTheDocument();
    expect(await screen.findByRole("heading", { name: "Couldn't reach Box" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Choose another machine" })).toBeNull();
    expect(within(rail()).queryByRole("button", { name: /Choose a machine/ })).toBeNull();
    expect(screen.getByRole("button", { name: "Retry" })).toBeInTheDocument();
  });

  it("two agents, one signed in: Finish setup is enabled and finishing anyway is not offered", async () => {
    gateways({ local: { hello: [{ gateway_version: "0.9.1" }], agents: [agent("alpha", true, "yes"), agent("beta", true, "no")] } });
    const { onDone } = mount({ initialHostId: "local" });
    await waitFor(() => expect(screen.getByTestId("setup-status")).toHaveTextContent("1 agent ready, 1 needs sign-in"));
    expect(screen.getByTestId("agent-bar")).toHaveAccessibleName("Alpha has credentials, Beta needs sign-in");
    fireEvent.click(footerButton("Continue to credentials"));
    expect(await screen.findByRole("heading", { name: "Credentials on Workstation" })).toHaveFocus();
    expect(within(screen.getByRole("list", { name: "Signed-in agents" })).getByText("Alpha")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Finish without signing in" })).toBeNull();
    fireEvent.click(footerButton("Finish setup"));
    expect(onDone).toHaveBeenCalledWith("local");
  });

  it("the rail's Agents and Credentials steps are buttons of their own that switch the step", async () => {
    gateways({ local: { hello: [{ gateway_version: "0.9.1" }], agents: [agent("alpha", true, "yes")] } });
    mount({ initialHostId: "local" });
    await screen.findByRole("heading", { name: "Agents on Workstation" });
    const step = (name: string) => within(rail()).getByRole("button", { name: new RegExp(`^${name}`) });
    await waitFor(() => expect(step("Credentials")).toBeInTheDocument());
    // Every stop of the Tab order in the rail is a step button: nothing wraps one as a disabled
    // control is wrapped (a focusable span that takes the button's pointer events).
    const stops = [...rail().querySelectorAll<HTMLElement>("button, [tabindex]")].filter((el) => el.tabIndex >= 0);
    expect(stops.map((el) => el.tagName)).toEqual(stops.map(() => "BUTTON"));
    expect(step("Credentials").parentElement?.tagName).toBe("LI");

    fireEvent.click(step("Credentials"));
    expect(await screen.findByRole("heading", { name: "Workstation is signed in" })).toHaveFocus();
    fireEvent.click(step("Agents"));
    expect(await screen.findByRole("heading", { name: "Agents on Workstation" })).toHaveFocus();
  });

  it.each([
    {
      name: "nothing installed",
      agents: [agent("alpha", false, "no")],
      button: "Finish without an agent",
      primary: { name: "Finish setup", enabled: false },
      body: "Nothing is installed on Workstation, so chats can't start there until you install an agent.",
    },
    {
      name: "nothing signed in",
      agents: [agent("alpha", true, "no"), agent("beta", true, "no")],
      button: "Finish without signing in",
      primary: { name: "Continue to credentials", enabled: true },
      body: "Chats using Alpha and Beta will fail to start until you sign in",
    },
  ])("$name: finishing anyway asks first", async ({ agents, button, primary, body }) => {
    gateways({ local: { hello: [{}], agents } });
    const { onDone } = mount({ initialHostId: "local" });
    const anyway = await screen.findByRole("button", { name: button });
    expect(footerButton(primary.name)).toHaveProperty("disabled", !primary.enabled);
    fireEvent.click(anyway);
    const dialog = await screen.findByRole("dialog");
    expect(dialog).toHaveTextContent(body);
    fireEvent.click(within(dialog).getByRole("button", { name: "Finish setup" }));
    await waitFor(() => expect(onDone).toHaveBeenCalledWith("local"));
  });

  it("after setting up one machine, finishes with it while the next one has not connected", async () => {
    gateways({ local: { hello: [{}], agents: [agent("alpha", true, "yes")] }, [BOX.id]: { hello: [], agents: [], hang: true } });
    const { onDone } = mount({ onClose: () => {} });
    fireEvent.click(screen.getByRole("button", { name: "Use this machine" }));
    await screen.findByRole("heading", { name: "Agents on Workstation" });
    await waitFor(() => expect(footerButton("Set up another machine")).toBeEnabled());
    fireEvent.click(footerButton("Set up another machine"));

    expect(await screen.findByRole("heading", { name: "Add another machine" })).toHaveFocus();
    expect(screen.queryByRole("button", { name: "Use this machine" })).toBeNull();
    const done = within(rail()).getByRole("list", { name: "Machines set up" });
    expect(done).toHaveTextContent("Workstation");
    expect(done).toHaveTextContent("1 agent ready");
    expect(screen.getByTestId("setup-status")).toHaveTextContent("1 machine set up");

    // The next machine: chosen by pairing it, it never answers.
    const pairing = `kestranep2p1:${btoa(JSON.stringify({ id: BOX.alias, relays: ["https://relay.home"], token: "t" })).replace(/=+$/, "")}`;
    fireEvent.change(screen.getByRole("textbox", { name: "Pairing string" }), { target: { value: pairing } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect(await screen.findByRole("heading", { name: "Connecting to Box" })).toBeInTheDocument();
    expect(screen.getByTestId("setup-status")).toHaveTextContent("1 machine set up");
    fireEvent.click(footerButton("Finish setup"));
    expect(onDone).toHaveBeenCalledWith("local");
  });
});
