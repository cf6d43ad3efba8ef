import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { previewTarget } from "../../model/preview/store";
import { portSettings } from "../../platform/storage/stores";
import { installMedia } from "../../test/media";
import type { ShellDouble } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { EMPTY_PORTS, forwardKey, type Forward, type ListedPort, type Mode, type PortsState } from "./model";
import { PortsSection } from "./PortsSection";
import { createPortsRuntime } from "./runtime";

const shell = window.__KEST_IPC__ as ShellDouble;
const H = "p2p:dev";

const port = (n: number, extra: Partial<ListedPort> = {}): ListedPort => ({
  port: n,
  reachable: true,
  kind: "agent",
  ignored: false,
  pid: 10,
  process: "node",
  command: "vite",
  cwd: "/w",
  addrs: ["127.0.0.1"],
  session_id: "mine",
  ...extra,
});
const fwd = (n: number, extra: Partial<Forward> = {}): Forward => ({
  id: `f${n}`,
  hostId: H,
  remote: n,
  local: n,
  origin: "auto",
  goneSince: null,
  connections: 0,
  error: null,
  sessionId: "mine",
  openedAt: 0,
  ...extra,
});

let restore = () => {};
beforeEach(() => {
  restore = installMedia({});
  portSettings.setState({ autoForward: true, ignored: {} });
  previewTarget.getState().close();
  shell.handle("ports_set_machines", () => null);
  shell.handle("ports_close", () => null);
  shell.handle("ports_holders", () => []);
});
afterEach(() => restore());

async function setup(ports: ListedPort[], forwards: Forward[] = [], extra: Partial<PortsState> = {}, options: { mode?: Mode; formOpen?: boolean; error?: string } = {}) {
  const runtime = createPortsRuntime({ now: () => 0, session: null, holders: true });
  await runtime.setMachines([{ host_id: H, name: "dev" }]);
  runtime.store.setState({
    ...EMPTY_PORTS,
    hosts: { [H]: { mode: options.mode ?? "forward", ports, error: options.error ?? null } },
    forwards: Object.fromEntries(forwards.map((f) => [forwardKey(f.hostId, f.remote), f])),
    ...extra,
  });
  const onFormOpenChange = vi.fn();
  const view = render(
    <TooltipProvider>
      <PortsSection hostId={H} sessionId="mine" machineLabel="devbox" formOpen={options.formOpen ?? false} onFormOpenChange={onFormOpenChange} runtime={runtime} />
    </TooltipProvider>,
  );
  return { runtime, onFormOpenChange, ...view };
}

const openMenu = async (remote: number) => {
  fireEvent.pointerDown(screen.getByRole("button", { name: `Port ${remote} options` }), { button: 0, ctrlKey: false });
  return screen.findByRole("menu");
};

describe("PortsSection", () => {
  it("shows this chat's forwards first and folds the machine's other forwards", async () => {
    await setup([port(3000), port(4000, { session_id: "theirs" })], [fwd(3000), fwd(4000, { sessionId: "theirs", local: 4001 })]);
    const section = screen.getByRole("region", { name: "Ports" });
    expect(within(section).getByRole("button", { name: "localhost:3000" })).toBeInTheDocument();
    expect(section.querySelector('[data-port-row="3000"]')).toHaveTextContent("→ :3000");
    expect(section.querySelector('[data-port-row="4000"]')).toBeNull();
    fireEvent.click(within(section).getByRole("button", { name: /Other forwards from devbox/ }));
    const other = section.querySelector('[data-port-row="4000"]');
    expect(other).toHaveAttribute("data-other-chat");
    expect(other).toHaveTextContent("localhost:4001");
    expect(other).toHaveTextContent("taken");
  });

  it.each<[string, ListedPort[], Forward[], { mode?: Mode; formOpen?: boolean; error?: string }, boolean]>([
    ["an unavailable machine", [port(3000)], [fwd(3000)], { mode: "unavailable" }, false],
    ["nothing to show", [port(3000, { session_id: "theirs" })], [], {}, false],
    ["an open form", [], [], { formOpen: true }, true],
    ["a poll error", [], [], { error: "gateway gone" }, true],
  ])("with %s is shown: %s", async (_name, ports, forwards, options, shown) => {
    await setup(ports, forwards, {}, options);
    expect(screen.queryByRole("region", { name: "Ports" }) !== null).toBe(shown);
  });

  it("says when nothing of this chat listens", async () => {
    await setup([], [fwd(5000, { sessionId: "theirs" })]);
    expect(screen.getByText("Nothing from this chat is listening.")).toBeInTheDocument();
  });

  it("forwards a port typed in the form, the local port defaulting to the same number", async () => {
    shell.handle("ports_open", (args) => ({ id: "m1", local: args.local }));
    const { onFormOpenChange, runtime } = await setup([], [], {}, { formOpen: true });
    const submit = screen.getByRole("button", { name: "Forward" });
    expect(submit).toBeDisabled();
    fireEvent.change(screen.getByLabelText("Remote port"), { target: { value: "70000" } });
    expect(submit).toBeDisabled();
    fireEvent.change(screen.getByLabelText("Remote port"), { target: { value: "5173" } });
    expect(screen.getByLabelText("Local port")).toHaveAttribute("placeholder", "5173");
    fireEvent.click(submit);
    await waitFor(() => expect(onFormOpenChange).toHaveBeenCalledWith(false));
    expect(shell.callsOf("ports_open")).toEqual([{ hostId: H, remote: 5173, local: 5173, fallback: true }]);
    expect(runtime.store.getState().forwards[forwardKey(H, 5173)]).toMatchObject({ origin: "manual", id: "m1" });
  });

  it("shows a failed forward under the form", async () => {
    shell.handle("ports_open", () => {
      throw { message: "localhost:8080 is in use", busy: true };
    });
    const { onFormOpenChange } = await setup([], [], {}, { formOpen: true });
    fireEvent.change(screen.getByLabelText("Remote port"), { target: { value: "80" } });
    fireEvent.change(screen.getByLabelText("Local port"), { target: { value: "8080" } });
    fireEvent.click(screen.getByRole("button", { name: "Forward" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("localhost:8080 is in use");
    expect(shell.callsOf("ports_open")).toEqual([{ hostId: H, remote: 80, local: 8080, fallback: false }]);
    expect(onFormOpenChange).not.toHaveBeenCalledWith(false);
  });

  it("claims a port from the program that holds it, after asking", async () => {
    shell.handle("ports_claim", () => null);
    shell.handle("ports_open", () => ({ id: "c1", local: 3000 }));
    const holder = { port: 3000, pid: 42, process: "ruby", command: "ruby bin/rails server" };
    await setup([port(3000)], [fwd(3000, { id: "", error: "busy" })], { holders: { 3000: holder } });
    fireEvent.click(screen.getByRole("button", { name: "Claim" }));
    const dialog = await screen.findByRole("dialog", { name: "Stop ruby (pid 42)?" });
    expect(dialog).toHaveTextContent("Not forwarded: ruby (pid 42) holds localhost:3000. Claim stops it and forwards localhost:3000 to :3000 on the machine.");
    expect(dialog).toHaveTextContent("ruby bin/rails server");
    fireEvent.click(within(dialog).getByRole("button", { name: "Stop ruby and claim" }));
    await waitFor(() => expect(shell.callsOf("ports_open")).toEqual([{ hostId: H, remote: 3000, local: 3000, fallback: false }]));
    expect(shell.callsOf("ports_claim")).toEqual([{ port: 3000, pid: 42 }]);
  });

  it("changes a forward's local port from its menu", async () => {
    shell.handle("ports_open", (args) => ({ id: "m2", local: args.local }));
    const { runtime } = await setup([port(3000)], [fwd(3000)]);
    const menu = await openMenu(3000);
    expect(within(menu).getAllByRole("menuitem").map((i) => i.textContent)).toEqual(["Open in browser", "Copy URL", "Change local port…", "Stop forwarding"]);
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Change local port…" }));
    const field = await screen.findByLabelText("Local port for 3000");
    fireEvent.change(field, { target: { value: "3005" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(runtime.store.getState().forwards[forwardKey(H, 3000)]).toMatchObject({ id: "m2", local: 3005 }));
    expect(shell.callsOf("ports_open")).toEqual([{ hostId: H, remote: 3000, local: 3005, fallback: false }]);
    expect(shell.callsOf("ports_close")).toEqual([{ id: "f3000" }]);
  });

  it("offers the machine's own number back to a forward pushed aside, and never-forward for other chats", async () => {
    await setup([port(3000, { session_id: "theirs" })], [fwd(3000, { local: 3001, sessionId: "theirs" }), { ...fwd(3000, { hostId: "p2p:other", id: "o1" }) }]);
    fireEvent.click(screen.getByRole("button", { name: /Other forwards from devbox/ }));
    const menu = await openMenu(3000);
    expect(within(menu).getAllByRole("menuitem").map((i) => i.textContent)).toEqual([
      "Open in browser",
      "Copy URL",
      "Use localhost:3000",
      "Change local port…",
      "Never forward from this machine",
      "Stop forwarding",
    ]);
  });

  it("opens a forwarded port in the preview of this chat", async () => {
    await setup([port(3000)], [fwd(3000, { local: 3002 })]);
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    expect(previewTarget.getState().target).toEqual({ hostId: H, sessionId: "mine", url: "http://localhost:3002" });
  });
});
