import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeStorage } from "../../test/fakeStorage";
import { shell } from "../../test/shellDouble";

let mod: typeof import("./MachineInstallForm");
let saved: typeof import("../../model/machines/savedGateways");
let Toaster: typeof import("../../platform/toast").Toaster;

beforeEach(async () => {
  installFakeStorage();
  vi.resetModules();
  mod = await import("./MachineInstallForm");
  saved = await import("../../model/machines/savedGateways");
  ({ Toaster } = await import("../../platform/toast"));
  shell().handle("account_refresh", () => ({ state: "signed_in" }));
});
afterEach(async () => {
  const { toast } = await import("sonner");
  act(() => void toast.dismiss());
});

function mount(connectGateway = vi.fn(), onInstalled = vi.fn(), client = new QueryClient()) {
  render(
    <QueryClientProvider client={client}>
      <mod.MachineInstallForm variant="settings" connectGateway={connectGateway} onInstalled={onInstalled} />
      <Toaster />
    </QueryClientProvider>,
  );
  return { connectGateway, onInstalled };
}

function fill(alias: string, label = "") {
  fireEvent.change(screen.getByPlaceholderText("my-box or user@host"), { target: { value: alias } });
  const labelField = screen.getAllByRole("textbox")[1] as HTMLInputElement;
  fireEvent.change(labelField, { target: { value: label } });
}

describe("MachineInstallForm", () => {
  it("cannot be sent with an alias of only spaces", () => {
    mount();
    fill("   ");
    expect(screen.getByRole("button", { name: "Install and connect" })).toHaveProperty("disabled", true);
  });

  it.each([
    { name: "an installed machine under its label", label: "Build box", installed: true, toast: "Installed Kestrane on Build box and paired it", savedAs: "Build box" },
    { name: "an empty label saves it under its alias", label: "", installed: true, toast: "Installed Kestrane on devbox and paired it", savedAs: "devbox" },
    { name: "a gateway that was already there", label: "", installed: false, toast: "Paired devbox (its gateway was already installed)", savedAs: "devbox" },
  ])("saves, connects and toasts $name", async ({ label, installed, toast, savedAs }) => {
    shell().handle("host_install", () => ({ host_id: "p2p:abc123", addr: "abc123", probe: { reachable: true, uname_sm: "Linux x86_64", gw_version: null, gw_live: false }, installed_binary: installed }));
    const { connectGateway, onInstalled } = mount();
    fill("  devbox ", label);
    fireEvent.click(screen.getByRole("button", { name: "Install and connect" }));
    await screen.findByText(toast);
    expect(shell().callsOf("host_install")).toEqual([{ alias: "devbox" }]);
    const gateway = { id: "p2p:abc123", label: savedAs, addr: "abc123" };
    expect(connectGateway).toHaveBeenCalledWith(gateway);
    expect(onInstalled).toHaveBeenCalledWith(gateway);
    expect(saved.savedGatewaysStore.getState().gateways.map(({ id, label: l }) => ({ id, label: l }))).toEqual([{ id: "p2p:abc123", label: savedAs }]);
    expect((screen.getByPlaceholderText("Defaults to the alias") as HTMLInputElement).value).toBe("");
  });

  it("shows the error, and the ssh line to run once when a hand-made login is needed", async () => {
    shell().handle("host_install", () => {
      throw { message: "ssh devbox needs an interactive first connection", needs_interactive: true };
    });
    mount();
    fill("devbox");
    fireEvent.click(screen.getByRole("button", { name: "Install and connect" }));
    await screen.findByText("ssh devbox needs an interactive first connection");
    expect(screen.getByText("ssh devbox")).toBeTruthy();
    // The fields keep their text for a retry.
    expect((screen.getByPlaceholderText("my-box or user@host") as HTMLInputElement).value).toBe("devbox");
    expect(saved.savedGatewaysStore.getState().gateways).toEqual([]);
  });

  it.each([
    {
      name: "this computer cannot reach the download host",
      message: "could not download https://dl.kestrane.invalid/gw/v0.1.1/gw-daemon-x86_64-unknown-linux-gnu.tar.xz: Could not resolve host: dl.kestrane.invalid",
      sentence:
        "This computer couldn’t fetch gw for the machine from this build’s download host, dl.kestrane.invalid (Could not resolve host: dl.kestrane.invalid). Installing over SSH needs that host reachable from this computer: check its network, or use a build whose download host it can reach.",
    },
    {
      name: "the download host lacks the release",
      message: "could not download https://dl.kestrane.invalid:8443/gw/v0.1.1/gw-daemon-x86_64-unknown-linux-gnu.tar.xz: HTTP 404 \u2014 check that the release exists",
      sentence: "This build’s download host, dl.kestrane.invalid:8443, has no gw release for the version this app installs (HTTP 404). Use a build whose release is published there.",
    },
    {
      name: "no relay is set",
      message: "`gw p2p --enable` failed on devbox: gw: no relay to listen through: give --relay-url",
      sentence: "devbox is reached through a relay, and this app has no relay set. Set the relay URL in Account › Server, then install again.",
    },
    { name: "the machine cannot download", message: "devbox could not download https://x/gw.tar.xz \u2014 check that the v0.1.1 release exists and that devbox can reach it", sentence: null },
  ])("says in a sentence where to act when $name, and keeps the detail", async ({ message, sentence }) => {
    shell().handle("host_install", () => {
      throw { message, needs_interactive: false };
    });
    mount();
    fill("devbox");
    fireEvent.click(screen.getByRole("button", { name: "Install and connect" }));
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText(message)).toBeInTheDocument();
    expect(alert.querySelector("[data-install-sentence]")?.textContent ?? null).toBe(sentence);
  });

  it("does not ask to sign in to the relay: a machine installed over SSH is reached over SSH", async () => {
    // Signed out, as the relay account reads before any sign-in.
    const client = new QueryClient();
    client.setQueryData(["account"], { state: "signed_out", reason: null });
    mount(vi.fn(), vi.fn(), client);
    await act(async () => {});
    expect(screen.getByRole("button", { name: "Install and connect" })).toBeInTheDocument();
    expect(screen.queryByText("Sign in to reach machines over the Kestrane relay")).toBeNull();
    expect(screen.queryByRole("button", { name: /sign in/i })).toBeNull();
  });

  it("refuses an answer that names no machine", async () => {
    shell().handle("host_install", () => ({ addr: 5 }));
    mount();
    fill("devbox");
    fireEvent.click(screen.getByRole("button", { name: "Install and connect" }));
    await screen.findByText("The app sent an unreadable answer to the install; check the machine in Settings → Machines and install again.");
    await waitFor(() => expect(screen.getByRole("button", { name: "Install and connect" })).toBeTruthy());
  });
});

describe("install helpers", () => {
  it.each([
    { alias: "devbox", line: "ssh devbox" },
    { alias: "me@10.0.0.5", line: "ssh me@10.0.0.5" },
    { alias: "-oProxyCommand=x", line: "ssh -- '-oProxyCommand=x'" },
    { alias: "a b'c", line: "ssh -- 'a b'\\''c'" },
  ])("quotes the ssh line for $alias", ({ alias, line }) => {
    expect(mod.sshLine(alias)).toBe(line);
  });

  it("names a machine by label, alias, or the start of its address", () => {
    expect(mod.installedGateway("0123456789abcdef", " ", " ").label).toBe("0123456789…");
    expect(mod.installErrorNote("plain")).toEqual({ message: "plain", needsInteractive: false });
  });
});
