import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { HostRecord } from "../../platform/bridge/types";
import type { ConnectionRecord } from "../../platform/connection/store";
import type { OptionsTabProps } from "../../model/options/types";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { MachineSkillsSummary } from "./MachineSkillsSummary";
import { SkillsTab } from "./SkillsTab";
import { runSkillsSync, skillsSyncStore } from "../../model/skills/sync";
import { fakeGateways, gatewayCalls, METHOD_NOT_FOUND, type Override } from "../../test/skillGateways";
import { tabProps } from "../../model/options/testing";

const LOCAL: HostRecord = { id: "local", alias: "local", label: "local", kind: "local" };
const BOX: HostRecord = { id: "p2p:box", alias: "box", label: "Box", kind: "p2p" };
const up: ConnectionRecord = { connected: true, healthy: true };
const agentRows = [
  { vozozor: "claude", label: "Claude", installed: true, auth: "yes" },
  { vozozor: "codex", label: "Codex", installed: true, auth: "yes" },
];

let client = new QueryClient();

function props(hosts: HostRecord[], conn: Record<string, ConnectionRecord>): OptionsTabProps {
  return tabProps({ hosts: hosts, hostConn: conn });
}

const wrapper = ({ children }: { children: ReactNode }) => (
  <QueryClientProvider client={client}>
    <TooltipProvider>{children}</TooltipProvider>
  </QueryClientProvider>
);

/** Agent rows and MCP lists answered for every machine unless `override` answers first. */
const withAgents =
  (override?: Override, mcp: Record<string, unknown> = {}): Override =>
  async (host, method, params) => {
    const own = await override?.(host, method, params);
    if (own !== undefined) return own;
    if (method === "vozozor.status") return { vozozores: agentRows };
    if (method === "skills.mcp_list") {
      if (host in mcp) {
        const answer = mcp[host];
        if (answer instanceof Error) throw METHOD_NOT_FOUND;
        return answer;
      }
      return { agents: [], servers: [] };
    }
    return undefined;
  };

function renderTab(hosts: HostRecord[], conn: Record<string, ConnectionRecord> = Object.fromEntries(hosts.map((h) => [h.id, up]))) {
  return render(<SkillsTab {...props(hosts, conn)} />, { wrapper });
}

const statusOf = (name: string) => {
  const row = screen.getAllByTestId("skill-row").find((r) => within(r).queryByText(name) !== null);
  return row === undefined ? undefined : (within(row).queryByTestId("skill-status")?.textContent ?? "");
};

beforeEach(() => {
  client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  skillsSyncStore.setState({ running: false, errors: {}, outdated: [], covered: [] });
});

describe("the skills list", () => {
  it("reads 'Syncing to …' while the sync runs, and nothing once the sync has copied the skill", async () => {
    fakeGateways({ local: { skills: [{ name: "pdf", hash: "h", updated_at: 5, description: "PDFs" }] }, "p2p:box": {} }, withAgents());
    renderTab([LOCAL, BOX]);
    await screen.findByText("PDFs");
    expect(statusOf("pdf")).toBe("Not on Box yet");
    act(() => skillsSyncStore.setState({ running: true }));
    expect(statusOf("pdf")).toBe("Syncing to Box…");
    expect(screen.getByText("Syncing…")).toBeInTheDocument();

    await act(() => runSkillsSync(["local", "p2p:box"], () => void client.invalidateQueries({ queryKey: ["skills.list"] })));
    await waitFor(() => expect(statusOf("pdf")).toBe(""));
    expect(screen.queryByText("Syncing…")).toBeNull();
  });

  it("says what is missing: no machine, or no skill yet", async () => {
    const { unmount } = renderTab([LOCAL], { local: { connected: false, healthy: false } });
    expect(screen.getByText("No machine is connected.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Add from link" })).toBeDisabled();
    unmount();
    fakeGateways({ local: {} }, withAgents());
    renderTab([LOCAL]);
    expect(await screen.findByText("None yet. Pick some from Popular below.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Add from link" })).toBeEnabled();
  });

  it("lists machines too old to sync, failures, and agents that can't use skills", async () => {
    const third: HostRecord = { id: "p2p:old", alias: "old", label: "Old", kind: "p2p" };
    fakeGateways(
      { local: { extra: { unsupported: ["codex", "nobody"] } }, "p2p:box": {}, "p2p:old": {} },
      withAgents((host, method) => {
        if (host === "p2p:box" && method === "skills.list") throw { type: "rpc", code: -32000, message: "disk full" };
        if (host === "p2p:old" && method === "skills.list") throw METHOD_NOT_FOUND;
        return undefined;
      }),
    );
    act(() => skillsSyncStore.setState({ errors: { local: "pdf: copy refused" } }));
    renderTab([LOCAL, BOX, third]);
    expect(await screen.findByText("Box: disk full")).toBeInTheDocument();
    expect(screen.getByText("This machine: pdf: copy refused")).toBeInTheDocument();
    expect(
      await screen.findByText("The gateway on Old is older than this app and can’t sync skills. Update it with “Sync version” in Options › Machines."),
    ).toBeInTheDocument();
    expect(await screen.findByText("Codex can't use skills yet.")).toBeInTheDocument();
  });

  it("asks for no update of this computer's gateway, which came with the app", async () => {
    fakeGateways({ local: {}, "p2p:box": {} }, withAgents((_host, method) => (method === "skills.list" ? Promise.reject(METHOD_NOT_FOUND) : undefined)));
    renderTab([LOCAL, BOX]);
    expect(await screen.findByText(/The gateway on Box is older than this app/)).toBeInTheDocument();
    expect(screen.queryByText(/this machine|This machine/)).toBeNull();
  });

  it("removes a skill from the machines with a list; an offline one follows later", async () => {
    fakeGateways({ local: { skills: [{ name: "pdf", hash: "h", updated_at: 5 }] }, "p2p:box": {} }, withAgents());
    renderTab([LOCAL, BOX], { local: up, "p2p:box": { connected: false, healthy: false } });
    fireEvent.click(await screen.findByRole("button", { name: "Remove" }));
    const dialog = await screen.findByRole("dialog", { name: "Remove pdf?" });
    expect(dialog).toHaveTextContent("From every agent on every machine. Offline machines follow when they reconnect.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    const removals = gatewayCalls().filter((c) => c.method === "skills.remove");
    expect(removals.map((c) => [c.host, c.params.name])).toEqual([["local", "pdf"]]);
    expect(typeof removals[0]?.params.deleted_at).toBe("number");
    await waitFor(() => expect(screen.queryAllByTestId("skill-row")).toEqual([]));
  });

  it("keeps the dialog open with the failure when a removal fails", async () => {
    fakeGateways(
      { local: { skills: [{ name: "pdf", hash: "h", updated_at: 5 }] } },
      withAgents((_host, method) => {
        if (method === "skills.remove") throw { type: "rpc", code: -32000, message: "read-only folder" };
        return undefined;
      }),
    );
    renderTab([LOCAL]);
    fireEvent.click(await screen.findByRole("button", { name: "Remove" }));
    const dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "Remove" }));
    expect(await within(dialog).findByRole("alert")).toHaveTextContent("read-only folder");
  });
});

describe("skills found in agents", () => {
  it("shares one with every agent and stores the machine's answer", async () => {
    const found = { targets: [{ dir: "/home/u/.claude/skills", agents: ["claude"] }], unmanaged: [{ dir: "/home/u/.claude/skills", name: "notes", description: "My notes" }] };
    const hosts = fakeGateways(
      { local: { extra: found } },
      withAgents((_host, method, params) => {
        if (method !== "skills.adopt") return undefined;
        hosts.local!.skills = [{ name: String(params.name), hash: "n", updated_at: 9, description: "My notes" }];
        hosts.local!.extra = {};
        return { skills: hosts.local!.skills, removed: [] };
      }),
    );
    renderTab([LOCAL]);
    expect(await screen.findByText("In your agents")).toBeInTheDocument();
    expect(screen.getByTestId("found-group")).toHaveTextContent("Claude");
    fireEvent.click(screen.getByRole("button", { name: "Share notes with every agent" }));
    await waitFor(() => expect(screen.queryByText("In your agents")).toBeNull());
    expect(gatewayCalls().find((c) => c.method === "skills.adopt")?.params).toEqual({ name: "notes", dir: "/home/u/.claude/skills" });
    expect(screen.getAllByTestId("skill-row")[0]).toHaveTextContent("notes");
  });
});

describe("popular skills", () => {
  it("marks installed ones and installs another from its folder's address", async () => {
    const hosts = fakeGateways(
      { local: { skills: [{ name: "pdf", hash: "h", updated_at: 1 }] } },
      withAgents((_host, method, params) => {
        if (method === "skills.fetch") return { job: { id: "j", state: "succeeded", found: [{ path: "docx", name: "docx", description: "" }] } };
        if (method === "skills.install") {
          hosts.local!.skills.push({ name: "docx", hash: "d", updated_at: 2 });
          return { skills: hosts.local!.skills, removed: [], echo: params };
        }
        return undefined;
      }),
    );
    renderTab([LOCAL]);
    await screen.findByText("Popular");
    const card = (name: string) => screen.getAllByTestId("popular-skill").find((c) => within(c).queryByText(name) !== null)!;
    expect(within(card("pdf")).getByRole("img", { name: "Installed" })).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Install docx" }));
    await waitFor(() => expect(within(card("docx")).getByRole("img", { name: "Installed" })).toBeInTheDocument());
    expect(gatewayCalls().find((c) => c.method === "skills.fetch")?.params).toEqual({ source: "https://github.com/anthropics/skills/tree/main/skills/docx" });
  });

  it("shows a failed install in place of the summary", async () => {
    fakeGateways(
      { local: {} },
      withAgents((_host, method) =>
        method === "skills.fetch" ? { job: { id: "j", state: "succeeded", found: [{ path: "x", name: "x", problem: "No SKILL.md here" }] } } : undefined,
      ),
    );
    renderTab([LOCAL]);
    fireEvent.click(await screen.findByRole("radio", { name: "Trail of Bits" }));
    fireEvent.click(screen.getByRole("button", { name: "Install semgrep" }));
    expect(await screen.findByText("No SKILL.md here")).toHaveClass("text-cx-red");
    expect(screen.getByRole("button", { name: "Install semgrep" })).toBeEnabled();
  });
});

describe("installing from a link", () => {
  it("finds several skills, lets the user pick, and installs the picked ones", async () => {
    const found = [
      { path: "skills/a", name: "a", description: "A" },
      { path: "skills/b", name: "b", description: "B" },
      { path: "skills/c", name: "c", problem: "Not a skill" },
    ];
    fakeGateways(
      { local: {}, "p2p:box": {} },
      withAgents((_host, method) => {
        if (method === "skills.fetch") return { job: { id: "j9", state: "running" } };
        if (method === "skills.fetch_status") return { jobs: [{ id: "j9", state: "succeeded", found }] };
        if (method === "skills.install") return { skills: [], removed: [] };
        return undefined;
      }),
    );
    renderTab([BOX, LOCAL]);
    const add = await screen.findByRole("button", { name: "Add from link" });
    await waitFor(() => expect(add).toBeEnabled());
    fireEvent.click(add);
    const dialog = await screen.findByRole("dialog", { name: "Install a skill" });
    expect(within(dialog).getByRole("combobox")).toHaveValue("local");
    fireEvent.change(within(dialog).getByLabelText("Skill source"), { target: { value: "https://github.com/o/r" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Find" }));
    expect(await within(dialog).findByText("Found 3 skills. Pick the ones to install.")).toBeInTheDocument();
    expect(within(dialog).getByRole("checkbox", { name: "c" })).toBeDisabled();
    fireEvent.click(within(dialog).getByRole("checkbox", { name: "Select all" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Install 2 skills" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(gatewayCalls().filter((c) => c.method === "skills.install").map((c) => [c.host, c.params])).toEqual([
      ["local", { job_id: "j9", paths: ["skills/a", "skills/b"] }],
    ]);
  });

  it("installs on the machine that found the skills, even after the choice moved to another", async () => {
    fakeGateways(
      { local: {}, "p2p:box": {} },
      withAgents((_host, method) => {
        if (method === "skills.fetch") return { job: { id: "1", state: "succeeded", found: [{ path: "p", name: "solo", description: "" }] } };
        if (method === "skills.install") return { skills: [], removed: [] };
        return undefined;
      }),
    );
    renderTab([LOCAL, BOX]);
    const add = await screen.findByRole("button", { name: "Add from link" });
    await waitFor(() => expect(add).toBeEnabled());
    fireEvent.click(add);
    const dialog = await screen.findByRole("dialog", { name: "Install a skill" });
    fireEvent.change(within(dialog).getByLabelText("Skill source"), { target: { value: "/home/u/solo" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Find" }));
    expect(await within(dialog).findByText("Found one skill.")).toBeInTheDocument();
    fireEvent.change(within(dialog).getByRole("combobox"), { target: { value: "p2p:box" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Install" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(gatewayCalls().filter((c) => c.method === "skills.install").map((c) => c.host)).toEqual(["local"]);
  });

  it("picks a single find at once and forgets it when the source changes", async () => {
    fakeGateways(
      { local: {} },
      withAgents((_host, method) =>
        method === "skills.fetch" ? { job: { id: "j", state: "succeeded", found: [{ path: "p", name: "solo", description: "" }] } } : undefined,
      ),
    );
    renderTab([LOCAL]);
    const add = await screen.findByRole("button", { name: "Add from link" });
    await waitFor(() => expect(add).toBeEnabled());
    fireEvent.click(add);
    const dialog = await screen.findByRole("dialog");
    const source = within(dialog).getByLabelText("Skill source");
    fireEvent.change(source, { target: { value: "/home/u/solo" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Find" }));
    expect(await within(dialog).findByText("Found one skill.")).toBeInTheDocument();
    expect(within(dialog).getByRole("button", { name: "Install" })).toBeEnabled();
    fireEvent.change(source, { target: { value: "/home/u/other" } });
    expect(within(dialog).queryByText("Found one skill.")).toBeNull();
    expect(within(dialog).getByRole("button", { name: "Install" })).toBeDisabled();
  });
});

describe("MCP servers", () => {
  const server = { transport: "stdio", command: "npx", args: ["-y", "gh"], env: {}, url: null, headers: {} };
  const present = [{ id: "claude", present: true }, { id: "codex", present: true }];

  it("show the worst state per agent and turn a switch off on every machine that has the server", async () => {
    const mcp = {
      local: { agents: present, servers: [{ name: "gh", server, links: [{ agent: "claude", state: "linked" }] }] },
      "p2p:box": { agents: present, servers: [{ name: "gh", server, links: [{ agent: "claude", state: "failed" }] }] },
    };
    fakeGateways({ local: {}, "p2p:box": {} }, withAgents((_host, method) => (method === "skills.mcp_link" ? {} : undefined), mcp));
    renderTab([LOCAL, BOX]);
    const claude = await screen.findByRole("button", { name: "Claude" });
    expect(claude).toHaveAttribute("data-state", "failed");
    expect(screen.getByRole("button", { name: "Codex" })).toHaveAttribute("data-state", "off");
    expect(screen.getByText("npx -y gh")).toBeInTheDocument();
    fireEvent.click(claude);
    await waitFor(() =>
      expect(gatewayCalls().filter((c) => c.method === "skills.mcp_link").map((c) => [c.host, c.params])).toEqual([
        ["local", { name: "gh", agent: "claude", on: false }],
        ["p2p:box", { name: "gh", agent: "claude", on: false }],
      ]),
    );
  });

  it("names machines without the server and those too old for MCP", async () => {
    const third: HostRecord = { id: "p2p:old", alias: "old", label: "Old", kind: "p2p" };
    const mcp = {
      local: { agents: present, servers: [{ name: "gh", server, links: [] }] },
      "p2p:box": { agents: present, servers: [] },
      "p2p:old": new Error("too old"),
    };
    fakeGateways({ local: {}, "p2p:box": {}, "p2p:old": {} }, withAgents(undefined, mcp));
    renderTab([LOCAL, BOX, third]);
    expect(await screen.findByText("Not on Box")).toBeInTheDocument();
    expect(await screen.findByText("Update Kestrane on Old for MCP servers.")).toBeInTheDocument();
  });

  it("removes a server only from the machines that have it", async () => {
    const mcp = {
      local: { agents: present, servers: [{ name: "gh", server, links: [] }] },
      "p2p:box": { agents: present, servers: [] },
    };
    fakeGateways({ local: {}, "p2p:box": {} }, withAgents((_host, method) => (method === "skills.mcp_remove" ? {} : undefined), mcp));
    renderTab([LOCAL, BOX]);
    fireEvent.click(await screen.findByRole("button", { name: "Remove" }));
    const dialog = await screen.findByRole("dialog", { name: "Remove gh?" });
    expect(dialog).toHaveTextContent("From every agent's config on every machine.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    const removals = gatewayCalls().filter((c) => c.method === "skills.mcp_remove");
    expect(removals.map((c) => [c.host, c.params.name])).toEqual([["local", "gh"]]);
    expect(typeof removals[0]?.params.deleted_at).toBe("number");
  });

  it("shows a failed switch under its server", async () => {
    const mcp = { local: { agents: present, servers: [{ name: "gh", server, links: [] }] } };
    fakeGateways(
      { local: {} },
      withAgents((_host, method) => {
        if (method === "skills.mcp_link") throw { type: "rpc", code: -32000, message: "config does not parse" };
        return undefined;
      }, mcp),
    );
    renderTab([LOCAL]);
    fireEvent.click(await screen.findByRole("button", { name: "Codex" }));
    expect(await screen.findByText("config does not parse")).toBeInTheDocument();
  });

  it("adds a server on every machine with a list, to the agents left checked, without keeping its secrets", async () => {
    const mcp = { local: { agents: present, servers: [] }, "p2p:box": { agents: present, servers: [] } };
    fakeGateways({ local: {}, "p2p:box": {} }, withAgents((_host, method) => (method === "skills.mcp_add" ? {} : undefined), mcp));
    renderTab([LOCAL, BOX]);
    const add = await screen.findByRole("button", { name: "Add server" });
    await waitFor(() => expect(add).toBeEnabled());
    fireEvent.click(add);
    const dialog = await screen.findByRole("dialog", { name: "Add an MCP server" });
    const addButton = within(dialog).getByRole("button", { name: "Add" });
    fireEvent.change(within(dialog).getByLabelText("Server name"), { target: { value: "-bad" } });
    fireEvent.change(within(dialog).getByLabelText("Command"), { target: { value: "npx -y server" } });
    expect(addButton).toBeDisabled();
    fireEvent.change(within(dialog).getByLabelText("Server name"), { target: { value: "github" } });
    fireEvent.change(within(dialog).getByLabelText("Environment"), { target: { value: "TOKEN=secret\n=skip" } });
    fireEvent.click(within(dialog).getByRole("checkbox", { name: "Codex" }));
    fireEvent.click(addButton);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    const adds = gatewayCalls().filter((c) => c.method === "skills.mcp_add");
    expect(adds.map((c) => c.host)).toEqual(["local", "p2p:box"]);
    expect(adds[0]?.params).toMatchObject({
      name: "github",
      server: { transport: "stdio", command: "npx", args: ["-y", "server"], env: { TOKEN: "secret" }, url: null, headers: {} },
      agents: ["claude"],
    });
    expect(adds[0]?.params.updated_at).toBe(adds[1]?.params.updated_at);
  });
});

describe("the setup wizard's summary", () => {
  it("shows nothing while the list is missing or failed", async () => {
    fakeGateways({}, (_host, method) => (method === "skills.list" ? Promise.reject({ type: "rpc", code: -32000, message: "x" }) : undefined));
    const { container } = render(<MachineSkillsSummary host={LOCAL} agents={[]} />, { wrapper });
    await waitFor(() => expect(client.getQueryState(["skills.list", "local"])?.status).toBe("error"));
    expect(container).toBeEmptyDOMElement();
  });

  it.each([
    { name: "with skills", skills: [{ name: "pdf", hash: "h", updated_at: 1, description: "PDFs" }], extra: {}, line: "More in Options → Skills" },
    { name: "without any", skills: [], extra: {}, line: "None yet; add some in Options → Skills" },
    {
      name: "with only found skills",
      skills: [],
      extra: { agent_skills: [{ dir: "/d", name: "own", description: "", agents: ["claude"], from: "folder" }] },
      line: "More in Options → Skills",
    },
  ])("shows the machine's skills $name", async ({ skills, extra, line }) => {
    fakeGateways({ local: { skills, extra } });
    render(<MachineSkillsSummary host={LOCAL} agents={agentRows} />, { wrapper });
    expect(await screen.findByText(line)).toBeInTheDocument();
    if (skills.length > 0) expect(screen.getByTestId("every-agent")).toHaveTextContent("Every agentpdf");
    if ("agent_skills" in extra) {
      expect(screen.getByTestId("found-group")).toHaveTextContent("Claudeown");
      expect(screen.queryByRole("button", { name: /Share/ })).toBeNull();
    }
  });
});
