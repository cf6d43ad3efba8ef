import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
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
import { agentJobsStore } from "../../model/agents/jobs";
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

type Methods = Record<string, (params: Record<string, unknown>) => unknown>;

function gateway(git: boolean, catalogue: unknown = QUICK_ONLY, accounts: unknown = { accounts: [] }, more: Methods = {}) {
  const sent: Request[] = [];
  shell().handle("gw_request", (args) => {
    const r = { hostId: String(args.hostId), method: String(args.method), params: args.params as Record<string, unknown> };
    sent.push(r);
    const answer = more[r.method];
    if (answer !== undefined) return answer(r.params);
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

// What the machine's gateway answers for GitHub (as gh's issues come out of it) and what the native
// Linear commands answer.
const NOW = Date.now();
const ghIssue = (number: number, title: string, over: Record<string, unknown> = {}) => ({
  provider: "github",
  key: `#${number}`,
  number,
  url: `https://github.com/acme/app/issues/${number}`,
  title,
  state: "open",
  state_label: "Open",
  labels: ["bug", "ui"],
  assigned_to_me: true,
  updated_at_ms: NOW - 3 * 3_600_000,
  ...over,
});
const LINEAR_ISSUE = {
  provider: "linear",
  key: "ENG-9",
  number: 9,
  title: "Linear one",
  url: "https://linear.app/acme/issue/ENG-9",
  state: "started",
  state_label: "In Progress",
  labels: [],
  updated_at_ms: NOW - 2 * 86_400_000,
  assigned_to_me: true,
  branch_name: "ann/eng-9-linear-one",
};

type IssueSetup = { github?: unknown[] | { error: string }; linear?: unknown[] | null; getFails?: string };

function issueSources({ github = [], linear = null, getFails }: IssueSetup) {
  const sent = gateway(true, QUICK_ONLY, { accounts: [] }, {
    "issue.status": () => ({ cli: "ready", login: "ann", repo: "acme/app", detail: null }),
    "issue.list": () => {
      if (!Array.isArray(github)) throw { type: "rpc", code: -32020, message: github.error };
      return { issues: github };
    },
    "issue.get": (params) => {
      if (getFails !== undefined) throw { type: "rpc", code: -32020, message: getFails };
      const found = (github as Array<{ number: number }>).find((i) => i.number === params.number);
      return { ...found, body: "Steps to see it", comments: [{ author: "ana", created_at_ms: NOW, body: "Seen too" }] };
    },
  });
  const double = shell();
  double.handle("linear_status", () => ({ connected: linear !== null, user_name: linear === null ? null : "Ann", org_name: null }));
  double.handle("linear_issues", () => linear ?? []);
  double.handle("linear_issue", () => ({ ...LINEAR_ISSUE, body: "", comments: [] }));
  return { sent, double };
}

const yourIssues = () => screen.getByRole("region", { name: "Your issues" });
const issueRows = () => [...yourIssues().querySelectorAll("[data-issue-row]")].map((r) => r.getAttribute("data-issue-row"));

describe("Your issues", { timeout: 30_000 }, () => {
  it("lists the first four open issues of both sources with their state and age", async () => {
    issueSources({
      github: [
        ghIssue(1, "Old closed", { state: "closed", updated_at_ms: NOW }),
        ghIssue(42, "Crash when saving files"),
        ghIssue(43, "Second", { updated_at_ms: NOW - 20 * 86_400_000 }),
        ghIssue(44, "Third", { updated_at_ms: NOW - 4 * 86_400_000 - 5 * 3_600_000 }),
        ghIssue(45, "Fourth", { updated_at_ms: NOW - 400 * 86_400_000 }),
      ],
      linear: [LINEAR_ISSUE],
    });
    mount();
    await waitFor(() => expect(issueRows()).toEqual(["github:#42", "linear:ENG-9", "github:#44", "github:#43"]));
    expect(within(yourIssues()).getByText("acme/app and Linear")).toBeInTheDocument();
    const row = (key: string) => within(yourIssues().querySelector(`[data-issue-row="${key}"]`) as HTMLElement);
    expect(row("github:#42").getByText("bug, ui")).toBeInTheDocument();
    expect(row("github:#42").getByText("3h")).toBeInTheDocument();
    expect(row("github:#44").getByText("4d")).toBeInTheDocument();
    expect(row("github:#43").getByText("2w")).toBeInTheDocument();
    expect(row("linear:ENG-9").getByText("In Progress")).toBeInTheDocument();
    expect(row("linear:ENG-9").getByText("2d")).toBeInTheDocument();
  });

  it.each<[string, IssueSetup, string]>([
    ["nothing assigned", { github: [ghIssue(1, "Done", { state: "closed" })] }, "No open issues assigned to you."],
    ["GitHub failing while Linear answers", { github: { error: "HTTP 401: Bad credentials" }, linear: [] }, "HTTP 401: Bad credentials"],
  ])("says so when there is %s", async (_name, setup, text) => {
    issueSources(setup);
    mount();
    await waitFor(() => expect(within(yourIssues()).getByText(text)).toBeInTheDocument());
    expect(issueRows()).toEqual([]);
  });

  it("is not shown without a ready source", async () => {
    gateway(false);
    shell().handle("linear_status", () => ({ connected: false, user_name: null, org_name: null }));
    mount();
    await screen.findByText("What’s next in app?");
    await waitFor(() => expect(shell().callsOf("linear_status").length).toBeGreaterThan(0));
    expect(screen.queryByRole("region", { name: "Your issues" })).toBeNull();
  });

  it("Use attaches a GitHub issue fetched whole: the branch from its number and title, the note with its parts", async () => {
    const { sent } = issueSources({ github: [ghIssue(42, "Crash when saving files")] });
    const { onStart } = mount();
    fireEvent.click(await screen.findByRole("button", { name: "Use #42 Crash when saving files" }));
    expect(await screen.findByText("from the issue")).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Branch" })).toHaveValue("kest/42-crash-when-saving-files");
    expect(sent.find((r) => r.method === "issue.get")?.params).toEqual({ path: "/srv/app", number: 42 });
    expect(screen.getByText(/^The chat will be titled Crash when saving files and linked to #42\. The agent gets the issue’s title, body and 1 comment \(\d+\.\d KB\)\.$/)).toBeInTheDocument();
    // The list gives way to the attached issue.
    expect(screen.queryByRole("region", { name: "Your issues" })).toBeNull();
    await sendMessage(`${message().value} please`);
    await waitFor(() => expect(onStart).toHaveBeenCalled());
    expect(onStart.mock.calls[0]?.[2]).toMatchObject({
      title: "Crash when saving files",
      issue: { provider: "github", key: "#42", url: "https://github.com/acme/app/issues/42", title: "Crash when saving files" },
      worktree: { branch: "kest/42-crash-when-saving-files" },
    });
  });

  it("Use of a Linear issue takes Linear's branch name and says so", async () => {
    const { double } = issueSources({ linear: [LINEAR_ISSUE] });
    mount();
    fireEvent.click(await screen.findByRole("button", { name: "Use ENG-9 Linear one" }));
    expect(await screen.findByText("Linear’s branch name")).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Branch" })).toHaveValue("ann/eng-9-linear-one");
    expect(double.callsOf("linear_issue")).toEqual([{ key: "ENG-9" }]);
  });

  it("a failed lookup goes to the error line and leaves the list usable", async () => {
    issueSources({ github: [ghIssue(42, "Crash when saving files")], getFails: "gh issue view took longer than 20 s" });
    mount();
    const use = await screen.findByRole("button", { name: "Use #42 Crash when saving files" });
    fireEvent.click(use);
    expect(await screen.findByText("gh issue view took longer than 20 s")).toHaveAttribute("data-new-chat-error");
    expect(screen.getByRole("button", { name: "Use #42 Crash when saving files" })).not.toBeDisabled();
    expect(screen.queryByText(/^The chat will be titled/)).toBeNull();
    expect(message().value).toBe("");
  });

  it("Search issues puts # into the composer", async () => {
    issueSources({ github: [ghIssue(42, "Crash when saving files")] });
    mount();
    await waitFor(() => expect(message()).not.toBeDisabled());
    fireEvent.change(message(), { target: { value: "Look at", selectionStart: 7, selectionEnd: 7 } });
    fireEvent.click(await screen.findByRole("button", { name: "Search issues" }));
    await waitFor(() => expect(message().value).toBe("Look at #"));
    expect(document.activeElement).toBe(message());
  });
});

// A second agent that needs signing in, as the stand-in gateway describes its practice agent.
const PRACTICE = { id: "practice", display_name: "Practice agent" };
const PRACTICE_ROW = {
  vozozor: "practice",
  label: "Practice agent",
  installed: true,
  auth: "no",
  detail: "Sign in to run chats on it.",
  undetermined: false,
  can_uninstall: true,
  auth_methods: [
    { id: "browser", kind: "login", label: "Sign in with a browser", command: "practice-agent login" },
    { id: "key", kind: "paste", label: "API key", secret_label: "pk-…", hint: "Paste a key from the practice agent's settings page." },
  ],
};
const LOGIN_JOB = { id: "job-1", vozozor: "practice", kind: "login", state: "running", started_at_ms: 1, command: "practice-agent login", log_tail: "Open https://practice.invalid/device\n", progress: 0.5 };

function signInGateway() {
  return gateway(false, QUICK_ONLY, { accounts: [] }, {
    "agents.list": () => ({ agents: [AGENT, PRACTICE], default_agent_id: "scripted" }),
    "vozozor.status": () => ({ vozozores: [{ vozozor: "scripted", label: "Scripted agent", installed: true, auth: "yes" }, PRACTICE_ROW] }),
    "vozozor.auth_login": () => ({ job: LOGIN_JOB }),
    "vozozor.auth_login_status": () => ({ jobs: [LOGIN_JOB] }),
    "vozozor.install_status": () => ({ jobs: [] }),
    "vozozor.uninstall_status": () => ({ jobs: [] }),
  });
}

const openMenu = (trigger: HTMLElement) => fireEvent.pointerDown(trigger, { button: 0, ctrlKey: false });

describe("signing an agent in from an agent menu", { timeout: 30_000 }, () => {
  afterEach(() => agentJobsStore.setState((s) => ({ byHost: Object.fromEntries(Object.keys(s.byHost).map((host) => [host, {}])) })));

  it.each([
    ["the agent picker", () => screen.getByRole("button", { name: "Agent: Scripted agent" })],
    ["a project row of Start again from", () => screen.getByRole("button", { name: "Agent for app: Scripted agent" })],
  ])("%s turns into the sign-in view, its login started, and back", async (_name, trigger) => {
    const sent = signInGateway();
    mount();
    await waitFor(() => expect(trigger()).toBeInTheDocument());
    openMenu(trigger());
    fireEvent.click(await screen.findByRole("menuitem", { name: "Sign in to Practice agent" }));
    const menu = screen.getByRole("menu");
    expect(await within(menu).findByRole("region", { name: "Sign in Practice agent" })).toBeInTheDocument();
    await waitFor(() => expect(sent.filter((r) => r.method === "vozozor.auth_login").map((r) => r.params)).toEqual([{ vozozor: "practice" }]));
    // Typing into the card's key field stays in the field: the menu's letter search does not take it.
    const key = within(menu).getByLabelText("API key");
    act(() => key.focus());
    fireEvent.keyDown(key, { key: "s" });
    expect(document.activeElement).toBe(key);

    // Re-check asks the machine again for its agents and their status.
    const asked = (method: string) => sent.filter((r) => r.method === method).length;
    const before = { status: asked("vozozor.status"), list: asked("agents.list") };
    fireEvent.click(within(menu).getByRole("button", { name: "Re-check" }));
    await waitFor(() => expect(asked("vozozor.status")).toBeGreaterThan(before.status));
    await waitFor(() => expect(asked("agents.list")).toBeGreaterThan(before.list));

    fireEvent.click(within(menu).getByRole("button", { name: "Agents" }));
    expect(await screen.findByRole("menuitem", { name: "Sign in to Practice agent" })).toBeInTheDocument();
    expect(screen.queryByRole("region", { name: "Sign in Practice agent" })).toBeNull();
  });

  it("closing the menu in the sign-in view opens it on the list next time", async () => {
    signInGateway();
    mount();
    const trigger = await screen.findByRole("button", { name: "Agent: Scripted agent" });
    openMenu(trigger);
    fireEvent.click(await screen.findByRole("menuitem", { name: "Sign in to Practice agent" }));
    await screen.findByRole("region", { name: "Sign in Practice agent" });
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    openMenu(trigger);
    expect(await screen.findByRole("menuitem", { name: "Sign in to Practice agent" })).toBeInTheDocument();
    expect(screen.queryByRole("region", { name: "Sign in Practice agent" })).toBeNull();
  });
});
