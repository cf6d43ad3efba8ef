import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installMedia } from "../../../test/media";
import { ActionMenu } from "../../../ui/controls/ActionMenu";
import { TooltipProvider } from "../../../ui/controls/Tooltip";
import { SidePanel, type ChildChat } from "./SidePanel";
import { makeLookup, type PeerSummary } from "../../../features/collab";
import type { HostSession } from "../../../model/mentions/sources";
import { EMPTY_PORTS, type ListedPort, type Mode, portsRuntime } from "../../../features/ports";

let restore = () => {};
afterEach(() => restore());

function renderOverlay(onDismiss: () => void, onPick: () => void) {
  return render(
    <>
      <button type="button">Elsewhere</button>
      <SidePanel
        overlay
        onDismiss={onDismiss}
        subAgents={[]}
        usage={null}
        startedAtMs={null}
        lastActivityMs={null}
        ended={false}
        parent={null}
        children={[]}
        before={<ActionMenu trigger={<button type="button">Review with…</button>} items={[{ label: "Agent B", onSelect: onPick }]} />}
      />
    </>,
  );
}

describe("SidePanel as an overlay", () => {
  it("stays open while a menu opened from it is used, and closes on a press outside it", async () => {
    restore = installMedia({ narrow: false });
    const onDismiss = vi.fn();
    const onPick = vi.fn();
    renderOverlay(onDismiss, onPick);

    fireEvent.pointerDown(screen.getByText("Review with…"), { button: 0, ctrlKey: false });
    const item = await screen.findByRole("menuitem", { name: "Agent B" });
    // The menu is portalled out of the panel's element.
    expect(screen.getByRole("complementary", { name: "Chat details" }).contains(item)).toBe(false);
    fireEvent.pointerDown(item, { button: 0 });
    fireEvent.click(item);
    expect(onPick).toHaveBeenCalledTimes(1);
    expect(onDismiss).not.toHaveBeenCalled();

    fireEvent.pointerDown(screen.getByText("Elsewhere"), { button: 0 });
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });
});

describe("SidePanel's ports", () => {
  const H = "p2p:dev";
  const listed = { port: 3000, reachable: true, kind: "agent", ignored: false, pid: 1, process: "node", command: "vite", cwd: "/w", addrs: ["127.0.0.1"], session_id: "s1" };
  const renderPanel = () =>
    render(
      <TooltipProvider>
        <SidePanel
          overlay={false}
          onDismiss={() => {}}
          subAgents={[]}
          usage={null}
          startedAtMs={null}
          lastActivityMs={null}
          ended={false}
          parent={null}
          children={[]}
          ports={{ hostId: H, sessionId: "s1", machineLabel: "devbox" }}
        />
      </TooltipProvider>,
    );
  afterEach(() => portsRuntime.store.setState(EMPTY_PORTS, true));

  it.each<[string, Mode, ListedPort[], boolean, boolean]>([
    ["a forwarding machine with nothing to show offers the link at the foot", "forward", [], false, true],
    ["a forwarding machine with a server shows the section", "forward", [listed], true, false],
    ["a machine reached directly shows neither", "direct", [listed], false, false],
    ["a machine without port.list shows neither", "unavailable", [], false, false],
  ])("%s", (_name, mode, ports, section, link) => {
    restore = installMedia({ narrow: false });
    portsRuntime.store.setState({ ...EMPTY_PORTS, hosts: { [H]: { mode, ports, error: null } } }, true);
    renderPanel();
    const panel = screen.getByRole("complementary", { name: "Chat details" });
    expect(within(panel).queryByRole("region", { name: "Ports" }) !== null).toBe(section);
    expect(within(panel).queryAllByRole("button", { name: "Forward a port…" }).length > 0).toBe(section || link);
  });

  it("opens the section's form from the link at the foot", () => {
    restore = installMedia({ narrow: false });
    portsRuntime.store.setState({ ...EMPTY_PORTS, hosts: { [H]: { mode: "forward", ports: [], error: null } } }, true);
    renderPanel();
    fireEvent.click(screen.getByRole("button", { name: "Forward a port…" }));
    expect(screen.getByRole("region", { name: "Ports" })).toBeInTheDocument();
    expect(screen.getByLabelText("Remote port")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Forward a port…" })).toBeNull();
  });
});

describe("SidePanel's peers", () => {
  const KNOWN: HostSession = { hostId: "local", session: { id: "s-known", agent_info: { id: "codex", display_name: "Codex" }, workspace_path: "/w", created_at_ms: 0, title: "Known", state: "running" } };
  const CHILD: ChildChat = { hostId: "local", session: { id: "s-child", agent_info: { id: "codex", display_name: "Codex" }, workspace_path: "/w", created_at_ms: 0, title: "Child" }, running: false, needsYou: false };
  const peer = (handle: string, title: string, recent: PeerSummary["recent"]): PeerSummary => ({
    handle,
    peer: { handle, title, agentId: "codex", machineName: "desk" },
    sessionId: handle.slice(handle.indexOf("/") + 1),
    count: recent.length,
    lastAtMs: 1,
    recent,
  });
  const PEERS = [
    peer("desk/s-far", "Far away", [
      { direction: "in", text: "hello", human: false },
      { direction: "out", text: "hi back", human: true },
      { direction: "out", text: "noted", human: false },
    ]),
    peer("s-known", "Known", [{ direction: "in", text: "one", human: false }]),
    peer("s-parent", "Parent", [{ direction: "in", text: "go", human: false }]),
    peer("s-child", "Child", [{ direction: "in", text: "done", human: false }]),
  ];

  function renderPeers(open = vi.fn()) {
    render(
      <TooltipProvider>
        <SidePanel
          overlay={false}
          onDismiss={() => {}}
          subAgents={[]}
          usage={null}
          startedAtMs={null}
          lastActivityMs={null}
          ended={false}
          parent={null}
          children={[CHILD]}
          peers={{ list: PEERS, lookup: makeLookup([{ id: "codex", display_name: "Codex" }], [KNOWN], open), parentSessionId: "s-parent" }}
        />
      </TooltipProvider>,
    );
    return open;
  }

  it("lists the peers that are neither the parent nor a child, and counts them with the children", () => {
    restore = installMedia({ narrow: false });
    renderPeers();
    const agents = screen.getByRole("region", { name: "Agents" });
    expect(within(agents).getByRole("heading")).toHaveTextContent("Agents3");
    expect(within(agents).getByLabelText("3 messages exchanged")).toBeInTheDocument();
    expect(within(agents).getByLabelText("1 message exchanged")).toBeInTheDocument();
    expect(within(agents).queryByText("Parent")).toBeNull();
    expect(within(agents).getAllByText("Child")).toHaveLength(1);
  });

  it("opens a known peer's chat, and unfolds an unknown one's last messages", () => {
    restore = installMedia({ narrow: false });
    const open = renderPeers();
    fireEvent.click(screen.getByRole("button", { name: /Known/ }));
    expect(open).toHaveBeenCalledWith("local", "s-known");
    const far = screen.getByRole("button", { name: /Far away/ });
    expect(far).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(far);
    expect(screen.getByText("Codex: hello")).toBeInTheDocument();
    expect(screen.getByText("You: hi back")).toBeInTheDocument();
    expect(screen.getByText("This chat: noted")).toBeInTheDocument();
  });
});
