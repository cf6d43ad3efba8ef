import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HostRecord } from "../../platform/bridge/types";
import type { ChatRow } from "../../model/chatlist/rows";
import { connectionStore } from "../../platform/connection/store";
import { composerDrafts } from "../../model/drafts/store";
import { projectKey } from "../../platform/gateway/keys";
import { installFakeStorage } from "../../test/fakeStorage";
import { shell } from "../../test/shellDouble";
import { Toaster } from "../../platform/toast";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { lastSetupStore } from "./lastSetup";
import { NewChatScreen, type NewChatScreenProps } from "./NewChatScreen";

const LOCAL: HostRecord = { id: "local", alias: "local", label: "local", kind: "local" };
const BOX: HostRecord = { id: "p2p:box", alias: "box", label: "Box", kind: "p2p" };
const AGENT = { id: "scripted", display_name: "Scripted agent" };

const row = (hostId: string, workspacePath: string, lastPromptMs: number): ChatRow =>
  ({
    hostId,
    hostLabel: hostId,
    sessionId: `${hostId}-${workspacePath}`,
    title: "t",
    workspacePath,
    agent_info: AGENT,
    model_label: null,
    branch: null,
    model: null,
    usage: null,
    createdAtMs: lastPromptMs,
    lastSeq: 0,
    workspaceLabel: null,
    hiddenAtMs: null,
    workspaceHiddenAtMs: null,
    pinnedAtMs: null,
    compat: null,
    state: "idle",
    pendingApprovals: 0,
    errored: false,
    parent: null,
    unread: false,
    hostUp: true,
    lastActivityMs: lastPromptMs,
    lastPromptMs,
  }) satisfies ChatRow;

type Request = { hostId: string; method: string; params: Record<string, unknown> };

const QUICK_ONLY = { models: [{ value: "quick", label: "Quick", efforts: ["low", "high"], default_effort: "low" }], default_model: "quick", default_effort: "low" };

function gateway(git: boolean, catalogue: unknown = QUICK_ONLY, accounts: unknown = { accounts: [] }) {
  const sent: Request[] = [];
  shell().handle("gw_request", (args) => {
    const r = { hostId: String(args.hostId), method: String(args.method), params: args.params as Record<string, unknown> };
    sent.push(r);
    switch (r.method) {
      case "agents.list":
        return { agents: [AGENT], default_agent_id: "scripted" };
      case "vozozor.status":
        return { vozozores: [{ vozozor: "scripted", label: "Scripted agent", installed: true, auth: "yes" }] };
      case "vozozor.models":
        if (catalogue === null) throw { type: "rpc", code: -32601, message: "method not found: vozozor.models" };
        return catalogue;
      case "vozozor.accounts_list":
        return accounts;
      case "worktree.choice":
        return { git, mode: "worktree" };
      default:
        throw { type: "rpc", code: -32601, message: `method not found: ${r.method}` };
    }
  });
  return sent;
}

function mount(over: Partial<NewChatScreenProps> = {}) {
  const onStart = vi.fn<NewChatScreenProps["onStart"]>(async () => ({
    session: { id: "s-new", workspace_path: "/srv/app", agent_info: AGENT, created_at_ms: 1 },
    prompted: Promise.resolve(),
  }));
  const onOpened = vi.fn();
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const props: NewChatScreenProps = {
    hosts: [LOCAL],
    rows: [row("local", "/srv/app", 20), row("local", "/srv/old", 10)],
    projectLabels: new Map(),
    origin: "1:",
    onOpenOptions: () => {},
    onConnectSandbox: () => {},
    onStart,
    onOpened,
    ...over,
  };
  render(
    <QueryClientProvider client={client}>
      <TooltipProvider>
        <NewChatScreen {...props} />
      </TooltipProvider>
      <Toaster />
    </QueryClientProvider>,
  );
  return { onStart: (over.onStart as typeof onStart | undefined) ?? onStart, onOpened };
}

const message = () => screen.getByLabelText("Message") as HTMLTextAreaElement;

async function sendMessage(text: string) {
  await waitFor(() => expect(message()).not.toBeDisabled());
  fireEvent.change(message(), { target: { value: text, selectionStart: text.length, selectionEnd: text.length } });
  await act(async () => {
    fireEvent.keyDown(message(), { key: "Enter" });
  });
}

beforeEach(() => {
  installFakeStorage();
  composerDrafts.setState({ drafts: {}, mentions: {}, attachments: {}, destinations: {} });
  lastSetupStore.setState({ byProject: {} });
  connectionStore.setState({ conn: { local: { connected: true, healthy: true }, "p2p:box": { connected: true, healthy: true } }, compat: {} });
});
afterEach(() => vi.useRealTimers());

describe("starting a chat", { timeout: 30_000 }, () => {
  it("with one usable machine fills its latest folder, starts with what was chosen, remembers it and opens the chat", async () => {
    const sent = gateway(false);
    const { onStart, onOpened } = mount();
    expect(await screen.findByText("What’s next in app?")).toBeInTheDocument();
    expect((screen.getByRole("combobox", { name: "Folder" }) as HTMLInputElement).value).toBe("/srv/app");
    await waitFor(() => expect(sent.some((r) => r.method === "worktree.choice")).toBe(true));
    await sendMessage("Fix the login bug!");
    await waitFor(() => expect(onOpened).toHaveBeenCalledWith("local", "s-new"));
    expect(onStart.mock.calls[0]?.slice(0, 3)).toEqual([
      "local",
      "1:",
      { workspace_path: "/srv/app", agent_id: "scripted", agent_info: AGENT, approval_mode: "auto" },
    ]);
    expect(onStart.mock.calls[0]?.[3]).toEqual([{ type: "text", text: "Fix the login bug!" }]);
    // Not a git folder: no mode row, no worktree.
    expect(screen.queryByRole("radiogroup", { name: "Where the chat works" })).toBeNull();
    expect(lastSetupStore.getState().byProject[projectKey("local", "/srv/app")]).toMatchObject({ agent: "scripted", model: null, effort: null, effortModel: null });
  });

  it("a git folder that the machine runs in worktrees starts on a branch made from the message", async () => {
    gateway(true);
    const { onStart } = mount();
    expect(await screen.findByRole("radio", { name: "New worktree" })).toHaveAttribute("aria-checked", "true");
    await sendMessage("Fix the login bug!");
    await waitFor(() => expect(onStart).toHaveBeenCalled());
    const params = onStart.mock.calls[0]?.[2] as { worktree?: { branch?: string } };
    expect(params.worktree?.branch).toMatch(/^kest\/fix-the-login-bug-[0-9a-f]{4}$/);
  });

  it("a failed create shows its error, remembers nothing and gives the text back", async () => {
    gateway(false);
    const onStart = vi.fn<NewChatScreenProps["onStart"]>(async () => {
      throw { type: "rpc", code: -32602, message: "parameter `workspace_path` names no folder" };
    });
    const { onOpened } = mount({ onStart });
    await screen.findByText("What’s next in app?");
    await sendMessage("Try this");
    expect(await screen.findByText("parameter `workspace_path` names no folder")).toBeInTheDocument();
    await waitFor(() => expect(message().value).toBe("Try this"));
    expect(onOpened).not.toHaveBeenCalled();
    expect(lastSetupStore.getState().byProject).toEqual({});
  });

  it("changing the machine empties the folder and fills it from the new machine's projects", async () => {
    gateway(false);
    mount({ hosts: [LOCAL, BOX], rows: [row("local", "/srv/app", 20), row("p2p:box", "/home/box/site", 30)], preset: undefined });
    // Two usable machines: none is chosen until the user picks one.
    expect(screen.getByRole("button", { name: "Machine: Choose a machine" })).toBeInTheDocument();
    const pick = async (name: string) => {
      fireEvent.click(screen.getByRole("button", { name: /^Machine:/ }));
      fireEvent.click(await screen.findByRole("button", { name }));
    };
    await pick("This machine");
    await waitFor(() => expect((screen.getByRole("combobox", { name: "Folder" }) as HTMLInputElement).value).toBe("/srv/app"));
    expect(screen.getByRole("button", { name: "Browse folders on this machine" })).toBeInTheDocument();
    await pick("Box");
    await waitFor(() => expect((screen.getByRole("combobox", { name: "Folder" }) as HTMLInputElement).value).toBe("/home/box/site"));
    // The browser lists the chosen machine's folders, and says whose.
    expect(screen.getByRole("button", { name: "Browse folders on Box" })).toBeInTheDocument();
    expect(screen.getByText("What’s next in site?")).toBeInTheDocument();
  });

  it("a preset fills machine, folder and agent and hides Start again from", async () => {
    gateway(false);
    mount({ preset: { hostId: "local", workspacePath: "/srv/old", vozozor: "scripted" } });
    expect(await screen.findByText("What’s next in old?")).toBeInTheDocument();
    expect(screen.queryByRole("region", { name: "Start again from" })).toBeNull();
  });

  it.each([
    ["a leading dash", "-x", "Branch names can’t begin with “-”."],
    ["two dots", "kest/../main", "Branch names can’t hold “..”."],
    ["a part ending in .lock", "kest/a.lock", "No part of a branch name can end with “.lock”."],
  ])("a branch field with %s is refused on the page and nothing starts", async (_name, branch, refusal) => {
    gateway(true);
    const { onStart } = mount();
    fireEvent.change(await screen.findByRole("textbox", { name: "Branch" }), { target: { value: branch } });
    expect(await screen.findByText(refusal)).toBeInTheDocument();
    await sendMessage("Fix it");
    expect(onStart).not.toHaveBeenCalled();
    expect(message().value).toBe("Fix it");
  });

  it("the project’s remembered model and effort are sent and remembered again", async () => {
    gateway(false, {
      models: [
        { value: "quick", label: "Quick", efforts: ["low", "high"], default_effort: "low" },
        { value: "deep", label: "Deep", efforts: ["medium", "high"], default_effort: "medium" },
      ],
      default_model: "quick",
      default_effort: "low",
    });
    lastSetupStore.getState().remember("local", "/srv/app", { agent: "scripted", model: "deep", effort: "high", effortModel: "deep" });
    const { onStart } = mount();
    await screen.findByText("What’s next in app?");
    await waitFor(() => expect(screen.queryByText("Loading models…")).toBeNull());
    await sendMessage("Go");
    await waitFor(() => expect(onStart).toHaveBeenCalled());
    expect(onStart.mock.calls[0]?.[2]).toMatchObject({ model: "deep", effort: "high" });
    expect(lastSetupStore.getState().byProject[projectKey("local", "/srv/app")]).toMatchObject({ model: "deep", effort: "high", effortModel: "deep" });
  });

  it("a first message the gateway refuses lands in the new chat's draft with a toast", async () => {
    gateway(false);
    const onStart = vi.fn<NewChatScreenProps["onStart"]>(async () => ({
      session: { id: "s-new", workspace_path: "/srv/app", agent_info: AGENT, created_at_ms: 1 },
      prompted: Promise.reject({ type: "rpc", code: -32000, message: "the agent is busy" }),
    }));
    const { onOpened } = mount({ onStart });
    await screen.findByText("What’s next in app?");
    await sendMessage("Keep this text");
    await waitFor(() => expect(onOpened).toHaveBeenCalledWith("local", "s-new"));
    expect(await screen.findByText("Couldn’t send: the agent is busy")).toBeInTheDocument();
    await waitFor(() => expect(composerDrafts.getState().drafts["local:s-new"]).toBe("Keep this text"));
  });

  it("an agent with two accounts offers the menu and sends the chosen account, also on a gateway without models", async () => {
    gateway(false, null, { accounts: [{ id: "work", name: "Work" }, { id: "home", name: "Home" }], default_account: "work" });
    const { onStart } = mount();
    const menu = (await screen.findByRole("combobox", { name: "Account" })) as HTMLSelectElement;
    expect(menu.value).toBe("work");
    expect(screen.getByRole("option", { name: "Work (default)" })).toBeInTheDocument();
    expect(screen.queryByText("Models unavailable · Retry")).toBeNull();
    fireEvent.change(menu, { target: { value: "home" } });
    await sendMessage("Go");
    await waitFor(() => expect(onStart).toHaveBeenCalled());
    expect(onStart.mock.calls[0]?.[2]).toMatchObject({ account: "home" });
    expect(onStart.mock.calls[0]?.[2]).not.toHaveProperty("model");
  });

  it("typing a folder keeps the focus in the folder field when the composer becomes usable", async () => {
    gateway(false);
    mount({ rows: [] });
    const folder = (await screen.findByRole("combobox", { name: "Folder" })) as HTMLInputElement;
    await waitFor(() => expect(screen.getByRole("button", { name: "Agent: Scripted agent" })).toBeInTheDocument());
    expect(message()).toBeDisabled();
    act(() => folder.focus());
    fireEvent.change(folder, { target: { value: "/" } });
    await waitFor(() => expect(message()).not.toBeDisabled());
    expect(document.activeElement).toBe(folder);
  });
});
