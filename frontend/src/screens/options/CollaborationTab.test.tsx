import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { HostRecord } from "../../platform/bridge/types";
import type { ConnectionRecord } from "../../platform/connection/store";
import { shell } from "../../test/shellDouble";
import { Toaster } from "../../platform/toast";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { CollaborationTab } from "./CollaborationTab";
import { chosenMachine, decodeCollabSettings, linkHint, type CollabLink } from "./machines/collab";
import { resetRenewedLinks } from "./machines/CollaborationPanel";
import type { OptionsTabProps } from "../../model/options/types";
import { tabProps } from "../../model/options/testing";

const LOCAL: HostRecord = { id: "local", alias: "", label: "local", kind: "local" };
const ATTIC: HostRecord = { id: "p2p:attic", alias: "attic", label: "Attic", kind: "p2p" };
const UP: ConnectionRecord = { connected: true, healthy: true };
const SETTINGS = { enabled: false, global_access: false, max_children: 8, default_workspace: "shared", external: "ask" };

type Deferred = { params: Record<string, unknown>; resolve: (value: unknown) => void; reject: (error: unknown) => void };

function gateway(answers: Record<string, (host: string, params: Record<string, unknown>) => unknown>) {
  const double = shell();
  double.handle("gw_request", ({ hostId, method, params }) => {
    const answer = answers[`${String(method)}@${String(hostId)}`] ?? answers[String(method)];
    if (answer === undefined) throw { type: "rpc", code: -32601, message: "method not found" };
    return answer(String(hostId), (params ?? {}) as Record<string, unknown>);
  });
  return double;
}

function mount(hosts: HostRecord[], conn: Record<string, ConnectionRecord>) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const props: OptionsTabProps = tabProps({ hosts: hosts, hostConn: conn });
  const ui = (shown: boolean) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>
        {shown && <CollaborationTab {...props} />}
        <Toaster />
      </TooltipProvider>
    </QueryClientProvider>
  );
  const view = render(ui(true));
  return { show: (shown: boolean) => view.rerender(ui(shown)) };
}

beforeEach(() => resetRenewedLinks());

describe("collaboration rules", () => {
  it("chooses this computer, else the first connected machine, else the first", () => {
    const other: HostRecord = { ...ATTIC, id: "p2p:other", label: "Other" };
    expect(chosenMachine([ATTIC, LOCAL], {})?.id).toBe("local");
    expect(chosenMachine([ATTIC, other], { [other.id]: UP })?.id).toBe(other.id);
    expect(chosenMachine([ATTIC, other], {})?.id).toBe(ATTIC.id);
    expect(chosenMachine([], {})).toBeUndefined();
  });

  it("shows absent settings with their defaults", () => {
    expect(decodeCollabSettings({ enabled: true })).toEqual({
      enabled: true,
      global_access: false,
      max_children: 8,
      default_workspace: "shared",
      external: "ask",
    });
    expect(decodeCollabSettings({ settings: { external: "auto", max_children: 3 } })?.external).toBe("auto");
    expect(decodeCollabSettings("nope")).toBeUndefined();
  });

  const link = (fields: Partial<CollabLink>): CollabLink => ({ machine: "M", machine_name: "Attic", scoped: true, reachable: true, ...fields });
  it.each([
    ["connected, identity unknown", { connected: true, identityKnown: false, link: undefined }, "Checking the machine…"],
    ["connected, not linked", { connected: true, identityKnown: true, link: undefined }, "Off: agents here don’t see it."],
    ["connected, old link", { connected: true, identityKnown: true, link: link({ scoped: false }) }, "Linked with its full pairing; updating…"],
    ["connected, unreachable", { connected: true, identityKnown: true, link: link({ reachable: false }) }, "Linked, but the last call to it didn’t answer."],
    ["connected, linked", { connected: true, identityKnown: true, link: link({}) }, undefined],
    ["offline, linked", { connected: false, identityKnown: false, link: link({}) }, "Linked; connect it to change that."],
    ["offline, not linked", { connected: false, identityKnown: false, link: undefined }, "Connect it to link it."],
  ])("hint: %s", (_name, input, hint) => expect(linkHint(input)).toBe(hint));
});

describe("CollaborationTab", () => {
  it("says so when there is no machine, and disables the controls of an offline one", async () => {
    mount([], {});
    expect(screen.getByText("No machine yet.")).toBeInTheDocument();
    cleanup();
    gateway({});
    mount([ATTIC], {});
    expect(await screen.findByText("Attic isn’t connected.")).toBeInTheDocument();
    expect(screen.getByRole("switch", { name: "Let agents dispatch other agents" })).toBeDisabled();
  });

  it.each([
    { name: "a remote gateway without the settings says where to update it", host: ATTIC, hint: "The gateway on Attic is older than this app and can’t let agents work together. Update it with “Sync version” in Options › Machines." },
    { name: "this computer's gateway, which came with the app, says nothing", host: LOCAL, hint: null },
  ])("$name", async ({ host, hint }) => {
    gateway({ "collab.settings": () => Promise.reject({ type: "rpc", code: -32601, message: "unknown method: collab.settings" }) });
    mount([host], { [host.id]: UP });
    await waitFor(() => expect(shell().callsOf("gw_request").some((c) => c.method === "collab.settings")).toBe(true));
    if (hint !== null) expect(await screen.findByText(hint)).toBeInTheDocument();
    await waitFor(() => expect(screen.getByRole("switch", { name: "Let agents dispatch other agents" })).toBeDisabled());
    expect(screen.queryByText(/unknown method/)).toBeNull();
  });

  it("keeps a later change when an earlier save fails, and rolls back a failed latest save", async () => {
    const saves: Deferred[] = [];
    const double = gateway({
      "collab.settings": () => SETTINGS,
      "collab.links": () => ({ links: [] }),
      "collab.set_settings": (_host, params) =>
        new Promise((resolve, reject) => saves.push({ params: params.settings as Record<string, unknown>, resolve, reject })),
    });
    mount([LOCAL], { local: UP });
    const dispatch = await screen.findByRole("switch", { name: "Let agents dispatch other agents" });
    await waitFor(() => expect(dispatch).toBeEnabled());
    fireEvent.click(dispatch);
    await waitFor(() => expect(saves).toHaveLength(1));
    fireEvent.change(screen.getByRole("combobox", { name: "Agent chats work in" }), { target: { value: "worktree" } });
    await waitFor(() => expect(saves).toHaveLength(2));
    expect(saves[1]?.params).toMatchObject({ enabled: true, default_workspace: "worktree" });

    saves[0]?.reject({ message: "disk is read-only" });
    expect(await screen.findByText("Couldn’t save: disk is read-only")).toBeInTheDocument();
    expect(dispatch).toHaveAttribute("aria-checked", "true");
    expect(screen.getByRole("combobox", { name: "Agent chats work in" })).toHaveValue("worktree");
    saves[1]?.resolve({ ...SETTINGS, enabled: true, default_workspace: "worktree" });

    fireEvent.change(screen.getByRole("combobox", { name: "Outside assistants" }), { target: { value: "auto" } });
    expect(await screen.findByText("Their commands run without asking.")).toBeInTheDocument();
    await waitFor(() => expect(saves).toHaveLength(3));
    saves[2]?.reject("refused");
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Outside assistants" })).toHaveValue("ask"));
    expect(screen.getByRole("combobox", { name: "Agent chats work in" })).toHaveValue("worktree");
    expect(double.callsOf("gw_request").filter((c) => c.method === "collab.set_settings")).toHaveLength(3);
  });

  it("asks before global access goes on, and turns it off at once", async () => {
    const sent: unknown[] = [];
    gateway({
      "collab.settings": () => SETTINGS,
      "collab.links": () => ({ links: [] }),
      "collab.set_settings": (_host, params) => {
        sent.push((params.settings as Record<string, unknown>).global_access);
        return params.settings;
      },
    });
    mount([LOCAL], { local: UP });
    const global = await screen.findByRole("switch", { name: "Agents reach any chat" });
    await waitFor(() => expect(global).toBeEnabled());
    fireEvent.click(global);
    expect(screen.getByRole("group", { name: "Turn on global access" })).toHaveTextContent(
      "Agents in any chat can find, read and message every chat on this machine and linked machines. Approvals don’t change.",
    );
    fireEvent.click(global);
    expect(screen.queryByRole("group", { name: "Turn on global access" })).toBeNull();
    fireEvent.click(global);
    fireEvent.click(screen.getByRole("button", { name: "Turn on" }));
    await waitFor(() => expect(global).toHaveAttribute("aria-checked", "true"));
    fireEvent.click(global);
    await waitFor(() => expect(global).toHaveAttribute("aria-checked", "false"));
    expect(sent).toEqual([true, false]);
  });

  it("keeps a new link's switch on until the machine's links say so", async () => {
    let linked = false;
    const held: { answer: (() => void) | null } = { answer: null };
    const double = gateway({
      "collab.settings": () => SETTINGS,
      "collab.links@local": () => {
        const links = { links: linked ? [{ machine: "M-attic", machine_name: "Attic", scoped: true, reachable: true }] : [] };
        if (!linked) return links;
        return new Promise((resolve) => (held.answer = () => resolve(links)));
      },
      "collab.links": () => ({ links: [] }),
      "collab.agents": (host) => ({ agents: [{ local: true, machine: `M-${host === "local" ? "here" : "attic"}`, machine_name: host }] }),
    });
    double.handle("collab_link", () => {
      linked = true;
      return null;
    });
    mount([LOCAL, ATTIC], { local: UP, [ATTIC.id]: UP });
    const row = await screen.findByRole("switch", { name: "Agents here can use Attic" });
    await waitFor(() => expect(row).toBeEnabled());
    expect(row).toHaveAttribute("aria-checked", "false");

    fireEvent.click(row);
    expect(await screen.findByText("Linked Attic both ways")).toBeInTheDocument();
    await waitFor(() => expect(held.answer).not.toBeNull());
    // The links are being read again: the switch neither flips back nor takes another press.
    expect(row).toHaveAttribute("aria-checked", "true");
    expect(row).toBeDisabled();
    held.answer?.();
    await waitFor(() => expect(row).toBeEnabled());
    expect(row).toHaveAttribute("aria-checked", "true");
    expect(double.callsOf("collab_link")).toEqual([{ hostA: "local", hostB: ATTIC.id, on: true }]);
  });

  it("renews a link an older app made once per page life, and unlinks with Undo", async () => {
    let scoped = false;
    const double = gateway({
      "collab.settings": () => SETTINGS,
      "collab.links@local": () => ({ links: [{ machine: "M-attic", machine_name: "Attic", scoped, reachable: true }] }),
      "collab.links": () => ({ links: [] }),
      "collab.agents": (host) => ({ agents: [{ local: true, machine: `M-${host === "local" ? "here" : "attic"}`, machine_name: host }] }),
    });
    double.handle("collab_link", () => {
      scoped = true;
      return null;
    });
    mount([LOCAL, ATTIC], { local: UP, [ATTIC.id]: UP });
    expect(await screen.findByText("Updated the link to Attic: agents there no longer hold this machine’s full pairing")).toBeInTheDocument();
    expect(double.callsOf("collab_link")).toEqual([{ hostA: "local", hostB: ATTIC.id, on: true }]);
    const row = await screen.findByRole("switch", { name: "Agents here can use Attic" });
    await waitFor(() => expect(row).toBeEnabled());
    expect(row).toHaveAttribute("aria-checked", "true");

    // Opened again in the same page life, with the link still old: it is not renewed twice.
    cleanup();
    scoped = false;
    mount([LOCAL, ATTIC], { local: UP, [ATTIC.id]: UP });
    expect(await screen.findByText("Linked with its full pairing; updating…")).toBeInTheDocument();
    expect(double.callsOf("collab_link")).toHaveLength(1);

    const again = screen.getByRole("switch", { name: "Agents here can use Attic" });
    await waitFor(() => expect(again).toBeEnabled());
    fireEvent.click(again);
    fireEvent.click(await screen.findByRole("button", { name: "Undo" }));
    await waitFor(() => expect(double.callsOf("collab_link")).toHaveLength(3));
    expect(double.callsOf("collab_link").slice(1)).toEqual([
      { hostA: "local", hostB: ATTIC.id, on: false },
      { hostA: "local", hostB: ATTIC.id, on: true },
    ]);
  });
});
