import { QueryClient } from "@tanstack/react-query";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { HostRecord } from "../../platform/bridge/types";
import type { OptionsTabProps } from "../../model/options/types";
import { Toaster } from "../../platform/toast";
import { pendingAccountsStore } from "../../model/agents/accounts/model";
import { AgentsList } from "./AgentsList";
import { fakeGateway, renderWithClient, resetAgentJobs, type MethodHandler } from "./setup/testing";

const LOCAL: HostRecord = { id: "local", alias: "local", label: "local", kind: "local" };
const REMOTE: HostRecord = { id: "p2p:box", alias: "box", label: "Box", kind: "p2p" };
const up = { connected: true, healthy: true };
const HOUR = 3_600_000;

const agent = (vozozor: string, fields: Record<string, unknown> = {}) => ({
  vozozor,
  label: vozozor.toUpperCase(),
  installed: true,
  auth: "yes",
  version: "1.0.0",
  auth_methods: [{ id: "oauth", kind: "login", label: "Browser sign-in" }],
  ...fields,
});
const noJobs: Record<string, MethodHandler> = {
  "vozozor.install_status": () => ({ jobs: [] }),
  "vozozor.uninstall_status": () => ({ jobs: [] }),
  "vozozor.auth_login_status": () => ({ jobs: [] }),
  "vozozor.accounts_list": () => ({ accounts: [{ id: "own", name: "Your login", kind: "own_login" }], default_account: "own", methods: [], logout_command: "x logout" }),
  "usage.settings": () => ({ continue_at_reset: false }),
};

function props(fields: Partial<OptionsTabProps> = {}): OptionsTabProps {
  return {
    hosts: [LOCAL],
    savedGateways: [],
    hostConn: { local: up },
    hostCompat: {},
    connectSandbox: vi.fn(() => Promise.resolve()),
    connectGateway: vi.fn(),
    onSavedMachinesChanged: vi.fn(),
    onRunSetup: vi.fn(),
    onOpenAgents: vi.fn(),
    localUpdateFailure: null,
    dismissLocalUpdateFailure: vi.fn(),
    ...fields,
  };
}

function mount(methods: Record<string, MethodHandler>, fields: Partial<OptionsTabProps> = {}, client?: QueryClient) {
  const gw = fakeGateway({ ...noJobs, ...methods });
  const view = renderWithClient(
    <>
      <AgentsList {...props(fields)} />
      <Toaster />
    </>,
    client,
  );
  return { gw, ...view };
}

const openMenu = async (name: string) => {
  fireEvent.pointerDown(await screen.findByRole("button", { name: `${name} options` }), { button: 0, ctrlKey: false });
  return screen.findByRole("menu");
};

afterEach(() => {
  resetAgentJobs();
  pendingAccountsStore.setState({ byAgent: {} });
});

describe("AgentsList", () => {
  it("says when there are no machines", () => {
    fakeGateway(noJobs);
    renderWithClient(<AgentsList {...props({ hosts: [] })} />);
    expect(screen.getByText("No machines yet.")).toBeInTheDocument();
  });

  it("puts connected machines first and offers Connect to an offline one, showing its failure", async () => {
    const connectSandbox = vi.fn(() => Promise.reject(new Error("no route to Box")));
    mount({ "vozozor.status": () => ({ vozozores: [] }) }, { hosts: [REMOTE, LOCAL], connectSandbox });
    const cards = screen.getAllByRole("region").filter((c) => c.id.startsWith("agents-card-"));
    expect(cards.map((c) => c.id)).toEqual(["agents-card-local", "agents-card-p2p:box"]);
    expect(within(cards[0]!).getByText("This machine")).toBeInTheDocument();
    const offline = cards[1]!;
    expect(within(offline).getByText("offline · connect to see its agents")).toBeInTheDocument();
    fireEvent.click(within(offline).getByRole("button", { name: "Connect" }));
    expect(await within(offline).findByText("no route to Box")).toBeInTheDocument();
    expect(connectSandbox).toHaveBeenCalledWith("p2p:box");
  });

  it("makes a column of a window only a counted agent reports, with red from 90 %", async () => {
    const now = Date.now();
    mount({
      "vozozor.status": () => ({ vozozores: [agent("a"), agent("b"), agent("c", { auth: "no" })] }),
      "vozozor.usage": (p) =>
        ({
          a: { usage: { session_used_pct: 89.6, session_resets_at_ms: now + 30_000, weekly_used_pct: 90, weekly_resets_at_ms: now - HOUR }, checked_at_ms: now },
          b: { usage: { session_used_pct: 5, session_resets_at_ms: now + 3 * HOUR + 5 * 60_000 + 30_000 }, checked_at_ms: now },
          c: { usage: { monthly_used_pct: 50 }, checked_at_ms: now },
        })[String(p.vozozor)],
    });
    const table = await screen.findByRole("table", { name: "Agents on this machine" });
    await waitFor(() => expect(within(table).getAllByRole("columnheader").map((h) => h.textContent)).toEqual(["Agent", "5 hours", "Weekly"]));
    const a = screen.getByTestId("agent-row-a");
    expect(within(a).getByText("90%", { selector: "[data-testid=usage-session] span" })).not.toHaveClass("text-cx-red");
    expect(within(within(a).getByTestId("usage-weekly")).getByText("90%")).toHaveClass("text-cx-red");
    expect(within(within(a).getByTestId("usage-session")).getByText("<1m")).toBeInTheDocument();
    expect(within(within(a).getByTestId("usage-weekly")).getByText("now")).toBeInTheDocument();
    const b = screen.getByTestId("agent-row-b");
    expect(within(within(b).getByTestId("usage-session")).getByText("3h 5m")).toBeInTheDocument();
    expect(within(b).queryByTestId("usage-weekly")).toBeNull();
    expect(within(screen.getByTestId("agent-row-c")).getByText("Sign in to see usage")).toBeInTheDocument();
    expect(screen.getByText(/^3 agents · checked just now$/)).toBeInTheDocument();
  });

  it.each([
    // This computer's gateway is the app's own: there is nothing to update, so the row says only what is so.
    ["this computer's gateway without the usage method", () => Promise.reject({ type: "rpc", code: -32601, message: "no such method" }), "Doesn't report usage."],
    ["an agent without published windows", () => ({ usage: null, detail: "This agent doesn't publish account rate-limit windows" }), "Doesn't report usage."],
    ["an agent that reports nothing", () => ({ usage: null }), "No usage reported yet."],
    ["another detail", () => ({ usage: null, detail: "Token expired" }), "Token expired"],
  ])("shows %s in the row", async (_, usage, text) => {
    mount({ "vozozor.status": () => ({ vozozores: [agent("a")] }), "vozozor.usage": usage });
    expect(await within(await screen.findByTestId("agent-row-a")).findByText(text)).toBeInTheDocument();
  });

  it("says where to update a remote gateway that has no usage to give, without an error's red", async () => {
    mount({ "vozozor.status": () => ({ vozozores: [agent("a")] }), "vozozor.usage": () => Promise.reject({ type: "rpc", code: -32601, message: "unknown method: vozozor.usage" }) }, {
      hosts: [REMOTE],
      hostConn: { [REMOTE.id]: up },
    });
    const text = await within(await screen.findByTestId("agent-row-a")).findByText(
      "The gateway on Box is older than this app and can’t read account usage. Update it with “Sync version” in Options › Machines.",
    );
    expect(text).not.toHaveClass("text-cx-red");
  });

  it("offers only the continue switch when the gateway cannot switch accounts, and puts a refused change back", async () => {
    const { gw } = mount({
      "vozozor.status": () => ({ vozozores: [agent("a")] }),
      "vozozor.usage": () => ({ usage: null }),
      "usage.set_settings": () => Promise.reject({ type: "rpc", code: -32000, message: "read-only" }),
    });
    const toggle = await screen.findByRole("switch", { name: "Continue chats when a usage limit resets" });
    expect(screen.queryByRole("switch", { name: "Switch accounts automatically on limit" })).toBeNull();
    await waitFor(() => expect(toggle).toBeEnabled());
    fireEvent.click(toggle);
    expect(await screen.findByText("Couldn't change the setting: read-only")).toBeInTheDocument();
    await waitFor(() => expect(toggle).toHaveAttribute("aria-checked", "false"));
    expect(gw.of("usage.set_settings")).toEqual([{ continue_at_reset: true }]);
  });

  it("switches accounts with the current continue setting, and keeps the gateway's answer", async () => {
    const { gw } = mount({
      "vozozor.status": () => ({ vozozores: [agent("a")] }),
      "vozozor.usage": () => ({ usage: null }),
      "usage.settings": () => ({ continue_at_reset: true, switch_accounts_on_limit: false }),
      "usage.set_settings": (p) => ({ continue_at_reset: p.continue_at_reset, switch_accounts_on_limit: p.switch_accounts_on_limit }),
    });
    const toggle = await screen.findByRole("switch", { name: "Switch accounts automatically on limit" });
    fireEvent.click(toggle);
    await waitFor(() => expect(toggle).toHaveAttribute("aria-checked", "true"));
    expect(gw.of("usage.set_settings")).toEqual([{ continue_at_reset: true, switch_accounts_on_limit: true }]);
    expect(screen.getByText("Never onto an API-key account")).toBeInTheDocument();
  });

  it("hides the settings on a gateway without them", async () => {
    mount({ "vozozor.status": () => ({ vozozores: [agent("a")] }), "vozozor.usage": () => ({ usage: null }), "usage.settings": () => Promise.reject({ type: "rpc", code: -32601, message: "x" }) });
    await screen.findByText("No usage reported yet.");
    await waitFor(() => expect(screen.queryByText("Continue chats when a usage limit resets")).toBeNull());
  });

  it("asks before uninstalling, counting the machine's chats on the agent, and shows the uninstall running", async () => {
    let uninstalling = false;
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    client.setQueryData(["sessions", "local"], { sessions: [{ id: "s1", agent_info: { id: "a" } }, { id: "s2", agent_info: { id: "a" } }, { id: "s3", agent_info: { id: "b" } }] });
    const { gw } = mount(
      {
        "vozozor.status": () => ({ vozozores: [agent("a")] }),
        "vozozor.usage": () => ({ usage: null }),
        "vozozor.uninstall": () => {
          uninstalling = true;
          return { job: { vozozor: "a", state: "running", started_at_ms: 1, command: "npm rm -g a" } };
        },
        "vozozor.uninstall_status": () => ({ jobs: uninstalling ? [{ vozozor: "a", state: "running", started_at_ms: 1, command: "npm rm -g a" }] : [] }),
      },
      {},
      client,
    );
    await waitFor(() => expect(client.getQueryData(["vozozor.accounts_list", "local", "a"])).toBeDefined());
    const menu = await openMenu("A");
    expect(within(menu).getAllByRole("menuitem").map((i) => i.textContent)).toEqual(["Accounts", "Sign out…", "Uninstall…"]);
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Uninstall…" }));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("Uninstall A?")).toBeInTheDocument();
    expect(dialog).toHaveTextContent(
      "This removes A from this machine. Its settings, sign-in and chat history stay on the machine. 2 chats there run on it and can't continue until it is installed again.",
    );
    fireEvent.click(within(dialog).getByRole("button", { name: "Uninstall" }));
    const row = screen.getByTestId("agent-row-a");
    expect(await within(row).findByText("Uninstalling…")).toBeInTheDocument();
    expect(await within(row).findByText("npm rm -g a")).toBeInTheDocument();
    expect(gw.of("vozozor.uninstall")).toEqual([{ vozozor: "a" }]);
  });

  it("offers sign-in for an agent whose sign-in is unknown, and the sign-in button for a signed-out one", async () => {
    mount({ "vozozor.status": () => ({ vozozores: [agent("a", { auth: "unknown", can_uninstall: false }), agent("b", { auth: "no" })] }), "vozozor.usage": () => ({ usage: null }) });
    const menu = await openMenu("A");
    expect(within(menu).getAllByRole("menuitem").map((i) => i.textContent)).toEqual(["Accounts", "Sign in…"]);
    fireEvent.keyDown(menu, { key: "Escape" });
    expect(within(await screen.findByTestId("agent-row-b")).getByRole("button", { name: "Sign in" })).toBeInTheDocument();
  });

  it("lists what is available to install, open at once when nothing is installed", async () => {
    const { gw } = mount({
      "vozozor.status": () => ({ vozozores: [agent("a", { installed: false }), agent("b", { installed: false, undetermined: true })] }),
      "vozozor.install": () => Promise.reject({ type: "rpc", code: -32000, message: "disk full" }),
    });
    expect(await screen.findByText("No agents installed on this machine yet — install one below to start a chat here.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Available to install\s*2/ })).toHaveAttribute("aria-expanded", "true");
    expect(within(screen.getByTestId("available-row-b")).getByRole("button", { name: "Couldn't detect — Re-check" })).toBeInTheDocument();
    fireEvent.click(within(screen.getByTestId("available-row-a")).getByRole("button", { name: "Install" }));
    const failure = await within(screen.getByTestId("available-row-a")).findByRole("alert");
    expect(failure).toHaveTextContent("disk full");
    fireEvent.click(within(failure).getByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(within(screen.getByTestId("available-row-a")).queryByRole("alert")).toBeNull());
    expect(gw.of("vozozor.install")).toEqual([{ vozozor: "a" }]);
    expect(screen.queryByText("Continue chats when a usage limit resets")).toBeNull();
  });

  it("keeps the last figures after a failed check and counts it in the summary", async () => {
    const now = Date.now();
    let fail = false;
    const { client } = mount({
      "vozozor.status": () => ({ vozozores: [agent("a")] }),
      "vozozor.usage": () => (fail ? Promise.reject(new Error("timed out")) : { usage: { session_used_pct: 40 }, checked_at_ms: now }),
    });
    expect(await screen.findByText("40%")).toBeInTheDocument();
    fail = true;
    await client.refetchQueries({ queryKey: ["vozozor.usage", "local"] });
    expect(await screen.findByText("1 agent · checked just now · 1 check failed")).toBeInTheDocument();
    expect(screen.getByText("40%")).toBeInTheDocument();
  });

  it("shows a detection failure over the rows it still has", async () => {
    let fail = false;
    const { client } = mount({
      "vozozor.status": () => (fail ? Promise.reject(new Error("socket closed")) : { vozozores: [agent("a")] }),
      "vozozor.usage": () => ({ usage: null }),
    });
    await screen.findByTestId("agent-row-a");
    fail = true;
    await client.refetchQueries({ queryKey: ["vozozor.status", "local"] });
    expect(await screen.findByText("Couldn't re-check: socket closed")).toBeInTheDocument();
    expect(screen.getByTestId("agent-row-a")).toBeInTheDocument();
  });
});
