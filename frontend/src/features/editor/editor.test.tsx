import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import type { CompatRecord } from "../../platform/connection/compat";
import { connectionStore } from "../../platform/connection/store";
import { gwUpdateStore, resetGatewayUpdates } from "../../model/updates/gatewayUpdates";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { settingsStore } from "../../platform/storage/settings";
import { shell } from "../../test/shellDouble";
import { Toaster } from "../../platform/toast";
import { useChatEditorControl } from "./ChatEditorControl";
import { OpenInEditorButton } from "./OpenInEditorButton";
import { chatCheckout, openInEditorWithToasts, pickEditors, problemOf, readEditorList, useEditorOpen, useEditors, type EditorEntry } from "../../model/editor/editor";

const attempt = { editor: "zed" as const, hostId: "p2p:s", path: "/srv/app" };
const zed: EditorEntry = { id: "zed", name: "Zed", installed: true };

function wrapper(client: QueryClient) {
  return function Wrapper({ children }: { children: ReactNode }) {
    return <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  };
}
const freshClient = () => new QueryClient({ defaultOptions: { queries: { retry: false } } });

describe("problemOf", () => {
  it.each([
    { name: "a known kind keeps its message", refusal: { kind: "not_installed", message: "Zed isn't installed" }, kind: "not_installed", message: "Zed isn't installed" },
    { name: "no message reads as empty", refusal: { kind: "update_gw" }, kind: "update_gw", message: "" },
    { name: "an unknown kind is a failure with its message", refusal: { kind: "exploded", message: "boom" }, kind: "failed", message: "boom" },
    { name: "a sentence is a failure", refusal: "Command editor_open failed: x", kind: "failed", message: "Command editor_open failed: x" },
    { name: "a message that is no text", refusal: { kind: "unavailable", message: 7 }, kind: "failed", message: '{"kind":"unavailable","message":7}' },
  ])("$name", ({ refusal, kind, message }) => {
    expect(problemOf(refusal, attempt)).toEqual({ kind, message, ...attempt });
  });
});

describe("the editor list", () => {
  it("keeps the entries that read and offers the preferred editor only while it is installed", () => {
    const list = readEditorList([
      { id: "vscode", name: "VS Code", installed: false },
      { id: "cursor", name: "Cursor", installed: true },
      { id: "emacs", name: "Emacs", installed: true },
      { id: "zed", name: "Zed", installed: true },
      "junk",
    ]);
    expect(list.map((e) => e.id)).toEqual(["vscode", "cursor", "zed"]);
    expect(pickEditors(list, "zed").current?.id).toBe("zed");
    expect(pickEditors(list, "vscode").current?.id).toBe("cursor");
    expect(pickEditors(list, null).installed.map((e) => e.id)).toEqual(["cursor", "zed"]);
    expect(pickEditors([], "zed").current).toBeNull();
    expect(readEditorList({ not: "a list" })).toEqual([]);
  });

  it("reads the bridge's answer and the editor setting", async () => {
    shell().handle("editor_list", () => [
      { id: "vscode", name: "VS Code", installed: false },
      { id: "windsurf", name: "Windsurf", installed: true },
    ]);
    settingsStore.getState().update({ editor: "vscode" });
    const { result } = renderHook(() => useEditors(), { wrapper: wrapper(freshClient()) });
    await waitFor(() => expect(result.current.current?.id).toBe("windsurf"));
    expect(result.current.installed).toHaveLength(1);
  });
});

describe("useEditorOpen", () => {
  it("turns a refusal into a problem, and Add and open installs then opens again", async () => {
    let refuse = true;
    shell().handle("editor_open", () => {
      if (refuse) throw { kind: "needs_ssh_config", message: "Adds Kestrane hosts to ~/.ssh/config" };
      return null;
    });
    shell().handle("editor_ssh_install", () => {
      refuse = false;
      return null;
    });
    const { result } = renderHook(() => useEditorOpen(), { wrapper: wrapper(freshClient()) });
    await act(() => result.current.open("zed", "p2p:s", "/srv/app"));
    expect(result.current.problem).toEqual({ kind: "needs_ssh_config", message: "Adds Kestrane hosts to ~/.ssh/config", ...attempt });
    expect(result.current.busy).toBe(false);

    await act(() => result.current.installAndOpen());
    expect(result.current.problem).toBeNull();
    expect(shell().calls.map((c) => c.cmd)).toEqual(["editor_open", "editor_ssh_install", "editor_open"]);
    expect(shell().callsOf("editor_open")[1]).toEqual({ editor: "zed", hostId: "p2p:s", path: "/srv/app" });
  });

  it("an install that fails leaves a failure and does not open", async () => {
    shell().handle("editor_open", () => {
      throw { kind: "needs_ssh_config", message: "Adds Kestrane hosts to ~/.ssh/config" };
    });
    shell().handle("editor_ssh_install", () => {
      throw { message: "Could not edit ~/.ssh/config: Permission denied (os error 13)" };
    });
    const { result } = renderHook(() => useEditorOpen(), { wrapper: wrapper(freshClient()) });
    await act(() => result.current.open("zed", "p2p:s", "/srv/app"));
    await act(() => result.current.installAndOpen());
    expect(result.current.problem).toEqual({ kind: "failed", message: "Could not edit ~/.ssh/config: Permission denied (os error 13)", ...attempt });
    expect(result.current.busy).toBe(false);
    expect(shell().callsOf("editor_open")).toHaveLength(1);
  });
});

describe("OpenInEditorButton", () => {
  function Harness() {
    const flow = useEditorOpen();
    return <OpenInEditorButton editor={zed} hostId="p2p:s" path="/srv/app" flow={flow} labelled />;
  }

  it.each([
    { kind: "not_installed", message: "Zed isn't installed" },
    { kind: "unavailable", message: "sshd is not running" },
    { kind: "update_gw", message: "Update gw on studio (Options \u203a Machines)" },
  ])("shows $kind with its message", async ({ kind, message }) => {
    shell().handle("editor_open", () => {
      throw { kind, message };
    });
    render(<Harness />, { wrapper: wrapper(freshClient()) });
    fireEvent.click(screen.getByRole("button", { name: "Open in Zed" }));
    expect(await screen.findByText(message)).toBeInTheDocument();
  });

  it("offers Add and open for the SSH configuration", async () => {
    let refuse = true;
    shell().handle("editor_open", () => {
      if (refuse) throw { kind: "needs_ssh_config", message: "Adds Kestrane hosts to ~/.ssh/config" };
      return null;
    });
    shell().handle("editor_ssh_install", () => {
      refuse = false;
      return null;
    });
    render(<Harness />, { wrapper: wrapper(freshClient()) });
    fireEvent.click(screen.getByRole("button", { name: "Open in Zed" }));
    fireEvent.click(await screen.findByRole("button", { name: "Add and open" }));
    await waitFor(() => expect(shell().callsOf("editor_open")).toHaveLength(2));
    await waitFor(() => expect(screen.queryByText("Adds Kestrane hosts to ~/.ssh/config")).not.toBeInTheDocument());
  });
});

describe("an old gateway's refusal", () => {
  const REFUSAL = { kind: "update_gw", message: "Update the gateway on studio to open it over SSH (Options \u203a Machines)" };
  const LINUX = "linux-x86_64";
  const outdated = (fields: Partial<CompatRecord> = {}): CompatRecord => ({
    status: "outdated",
    gateway_version: "0.1.1",
    expected_gw_version: "0.2.0+b7",
    local_platform: LINUX,
    gateway_platform: LINUX,
    ...fields,
  });

  function openWith(compat: CompatRecord | undefined) {
    connectionStore.setState({ compat: compat === undefined ? {} : { "p2p:s": compat } });
    shell().handle("editor_open", () => {
      throw REFUSAL;
    });
    function Harness() {
      const flow = useEditorOpen();
      return <OpenInEditorButton editor={zed} hostId="p2p:s" path="/srv/app" flow={flow} />;
    }
    render(
      <TooltipProvider>
        <Harness />
      </TooltipProvider>,
      { wrapper: wrapper(freshClient()) },
    );
    fireEvent.click(screen.getByRole("button", { name: "Open in Zed" }));
  }

  beforeEach(() => resetGatewayUpdates());

  it("offers Sync version in place, without the pointer to the settings, and shows its progress there", async () => {
    shell().handle("gateway_push_gw", () => new Promise(() => {}));
    openWith(outdated());
    expect(await screen.findByText("Update the gateway on studio to open it over SSH")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Sync version" }));
    fireEvent.click(screen.getByRole("button", { name: "Confirm sync" }));
    expect(await screen.findByText("Preparing Gateway 0.2.0 build 7…")).toBeInTheDocument();
    expect(shell().callsOf("gateway_push_gw")).toEqual([{ hostId: "p2p:s", whenIdle: false, allowDowngrade: true }]);
    act(() => gwUpdateStore.getState().patch("p2p:s", { sending: { version: "0.2.0+b7", sent: 1_500_000, total: 3_000_000 } }));
    expect(screen.getByText("Sending Gateway 0.2.0 build 7 · 1.5 of 3.0 MB…")).toBeInTheDocument();
  });

  it("shows why a sync could not run", async () => {
    openWith(outdated({ gateway_platform: "macos-aarch64" }));
    fireEvent.click(await screen.findByRole("button", { name: "Sync version" }));
    fireEvent.click(screen.getByRole("button", { name: "Confirm sync" }));
    expect(await screen.findByText("This app’s gateway is built for linux-x86_64; that machine is macos-aarch64.")).toBeInTheDocument();
  });

  it.each([
    ["no version record", undefined],
    ["no gateway of its own in this app", outdated({ local_platform: null })],
    ["no expected version", outdated({ expected_gw_version: null })],
  ])("keeps the pointer to the settings and offers no sync with %s", async (_name, compat) => {
    openWith(compat);
    expect(await screen.findByText(REFUSAL.message)).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Sync version" })).toBeNull();
  });
});

describe("chatCheckout", () => {
  // As the machine's gateway lists a chat's checkouts: the folder it started in and its worktree.
  const base = { checkout: "/srv/app", repo_root: "/srv/app", is_worktree: false, branch: "main", base_ref: "main", landed: "nothing", ahead: 0, dirty: false, last_touched_ms: 100 };
  const worktree = { checkout: "/srv/app-wt/fix", repo_root: "/srv/app", is_worktree: true, branch: "kest/fix", base_ref: "main", landed: "open", ahead: 2, dirty: true, last_touched_ms: 50 };
  it.each([
    { name: "the chat's worktree rather than the folder it started in", checkouts: [base, worktree], branch: null, want: "/srv/app-wt/fix" },
    { name: "the one on the chat's branch", checkouts: [base, { ...worktree, last_touched_ms: 0 }, { ...worktree, checkout: "/srv/app-wt/other", branch: "b", last_touched_ms: 0 }], branch: "b", want: "/srv/app-wt/other" },
    { name: "the workspace path without checkouts", checkouts: [], branch: null, want: "/srv/app" },
    { name: "the workspace path for an answer that is no list", checkouts: { checkouts: "x" }, branch: null, want: "/srv/app" },
    { name: "past entries that do not read", checkouts: [{ checkout: 7 }, null, worktree], branch: null, want: "/srv/app-wt/fix" },
  ])("$name", ({ checkouts, branch, want }) => {
    expect(chatCheckout(checkouts, "/srv/app", branch)).toBe(want);
  });
});

describe("the chat header's editor control", () => {
  function listed() {
    shell().handle("editor_list", () => [
      { id: "cursor", name: "Cursor", installed: true },
      { id: "zed", name: "Zed", installed: true },
      { id: "vscode", name: "VS Code", installed: false },
    ]);
    settingsStore.getState().update({ editor: "zed" });
  }

  it.each([
    { name: "this computer, even while its gateway is down", hostId: "local", folder: "/srv/app", up: false, offered: true },
    { name: "a machine that is up", hostId: "p2p:s", folder: "/srv/app", up: true, offered: true },
    { name: "not a machine that is down", hostId: "p2p:s", folder: "/srv/app", up: false, offered: false },
    { name: "not a chat without a working folder", hostId: "local", folder: null, up: true, offered: false },
  ])("is offered on $name", async ({ hostId, folder, up, offered }) => {
    listed();
    const { result } = renderHook(() => useChatEditorControl(hostId, folder, up), { wrapper: wrapper(freshClient()) });
    if (offered) {
      await waitFor(() => expect(result.current.control).not.toBeNull());
      expect(result.current.others.map((item) => item.label)).toEqual(["Open in Cursor"]);
    } else {
      // Only once the list has come can a wrongly offered control show.
      await waitFor(() => expect(shell().callsOf("editor_list")).toHaveLength(1));
      await act(async () => {});
      expect(result.current.control).toBeNull();
      expect(result.current.others).toEqual([]);
    }
  });

  it.each([
    ["opens the chat's own checkout", () => ({ checkouts: [{ checkout: "/srv/app-wt/fix", branch: "kest/fix", base_ref: "main", last_touched_ms: 9 }] }), "/srv/app-wt/fix"],
    [
      "falls back to the workspace path when the machine cannot list checkouts",
      () => {
        throw { type: "rpc", code: -32601, message: "unknown method: session.checkouts" };
      },
      "/srv/app",
    ],
  ])("%s", async (_name, answer, path) => {
    listed();
    shell().handle("gw_request", (args) => {
      if (args.method !== "session.checkouts") throw new Error(`unexpected ${String(args.method)}`);
      expect(args.params).toEqual({ session_id: "s-1" });
      return answer();
    });
    shell().handle("editor_open", () => null);
    const { result } = renderHook(() => useChatEditorControl("p2p:s", "/srv/app", true, { sessionId: "s-1", branch: "kest/fix" }), { wrapper: wrapper(freshClient()) });
    await waitFor(() => expect(shell().callsOf("gw_request")).toHaveLength(1));
    await waitFor(() => expect(result.current.others).toHaveLength(1));
    await act(async () => {});
    act(() => result.current.others[0]?.onSelect?.());
    await waitFor(() => expect(shell().callsOf("editor_open")).toEqual([{ editor: "cursor", hostId: "p2p:s", path }]));
  });

  it("an entry of the menu makes its editor the preferred one and opens with it", async () => {
    listed();
    shell().handle("editor_open", () => null);
    const { result } = renderHook(() => useChatEditorControl("p2p:s", "/srv/app", true), { wrapper: wrapper(freshClient()) });
    await waitFor(() => expect(result.current.others).toHaveLength(1));
    act(() => result.current.others[0]?.onSelect?.());
    await waitFor(() => expect(shell().callsOf("editor_open")).toEqual([{ editor: "cursor", hostId: "p2p:s", path: "/srv/app" }]));
    expect(settingsStore.getState().editor).toBe("cursor");
  });
});

describe("opening from the project menu", () => {
  it("a missing SSH configuration offers Add and open, which installs and opens", async () => {
    let refuse = true;
    shell().handle("editor_open", () => {
      if (refuse) throw { kind: "needs_ssh_config", message: "" };
      return null;
    });
    shell().handle("editor_ssh_install", () => {
      refuse = false;
      return null;
    });
    render(<Toaster />);
    await act(() => openInEditorWithToasts(zed, "p2p:s", "/srv/app"));
    fireEvent.click(await screen.findByRole("button", { name: "Add and open" }));
    await waitFor(() => expect(shell().calls.map((c) => c.cmd)).toEqual(["editor_open", "editor_ssh_install", "editor_open"]));
    expect(shell().callsOf("editor_open")[1]).toEqual({ editor: "zed", hostId: "p2p:s", path: "/srv/app" });
  });

  it("any other refusal shows its message", async () => {
    shell().handle("editor_open", () => {
      throw { kind: "not_installed", message: "Zed isn't installed" };
    });
    render(<Toaster />);
    await act(() => openInEditorWithToasts(zed, "local", "/srv/app"));
    expect(await screen.findByText("Zed isn't installed")).toBeInTheDocument();
    expect(shell().callsOf("editor_ssh_install")).toHaveLength(0);
  });
});
