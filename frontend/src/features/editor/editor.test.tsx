import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { settingsStore } from "../../platform/storage/settings";
import { shell } from "../../test/shellDouble";
import { Toaster } from "../../platform/toast";
import { useChatEditorControl } from "./ChatEditorControl";
import { OpenInEditorButton } from "./OpenInEditorButton";
import { openInEditorWithToasts, pickEditors, problemOf, readEditorList, useEditorOpen, useEditors, type EditorEntry } from "../../model/editor/editor";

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
