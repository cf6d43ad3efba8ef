import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installMedia } from "../../test/media";
import { shell } from "../../test/shellDouble";
import { settingsStore } from "../../platform/storage/settings";
import { telemetryStore } from "../../platform/telemetry/store";
import { Toaster } from "../../platform/toast";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { tabProps } from "../../model/options/testing";
import { OptionsScreen, resetHandledAddRequest, type OptionsRequest, type OptionsScreenProps } from "./OptionsScreen";

type Answers = { editors?: unknown; sshPresent?: boolean; history?: unknown };

function mount(
  { editors = [], sshPresent = false, history = { enabled: true, chats: 3, bytes: 2_500_000 } }: Answers = {},
  request: OptionsRequest | null = null,
  extra: Partial<OptionsScreenProps> = {},
) {
  const double = shell();
  double.handle("editor_list", () => editors);
  double.handle("editor_ssh_status", () => ({ supported: true, include_present: sshPresent }));
  double.handle("history_status", () => history);
  double.handle("plugin:app|version", () => " 1.2.3 ");
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      <TooltipProvider>{children}</TooltipProvider>
    </QueryClientProvider>
  );
  const props: OptionsScreenProps = {
    ...tabProps(),
    request,
    focus: null,
    onFocusHandled: () => {},
    onBack: () => {},
    onOpenShortcuts: () => {},
    ...extra,
  };
  const view = render(
    <>
      <OptionsScreen {...props} />
      <Toaster />
    </>,
    { wrapper },
  );
  return { double, view, props };
}

const selected = () => screen.getAllByRole("tab").find((t) => t.getAttribute("aria-selected") === "true")?.textContent;
const press = (init: KeyboardEventInit) => act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));

beforeEach(() => {
  resetHandledAddRequest();
  settingsStore.getState().reset();
  telemetryStore.setState({ state: null });
});

describe("OptionsScreen", () => {
  it("starts on the request's tab, else General, and takes a later request's tab", () => {
    const { view, props } = mount({}, null);
    expect(selected()).toBe("General");
    view.rerender(<OptionsScreen {...props} request={{ tab: "skills", nonce: 1 }} />);
    expect(selected()).toBe("Skills");
    view.rerender(<OptionsScreen {...props} request={{ tab: "not-a-tab", nonce: 2 }} />);
    expect(selected()).toBe("Skills");
  });

  it("chooses tabs from the keyboard, and leaves the keys alone while an overlay is open", () => {
    mount();
    press({ key: "Tab", code: "Tab", ctrlKey: true, shiftKey: true });
    expect(selected()).toBe("Account");
    press({ key: "д", code: "KeyD", ctrlKey: true });
    expect(selected()).toBe("Collaboration");

    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    document.body.append(dialog);
    press({ key: "s", code: "KeyS", ctrlKey: true });
    expect(selected()).toBe("Collaboration");
    dialog.remove();
    press({ key: "s", code: "KeyS", ctrlKey: true });
    expect(selected()).toBe("Skills");
  });

  it("keeps Ctrl+A as select-all in a text field, and moves with the arrows inside the strip", () => {
    mount();
    const field = document.createElement("input");
    document.body.append(field);
    field.focus();
    press({ key: "a", code: "KeyA", ctrlKey: true });
    expect(selected()).toBe("General");
    field.remove();

    const strip = screen.getByRole("tablist", { name: "Options sections" });
    fireEvent.keyDown(strip, { key: "ArrowLeft" });
    expect(selected()).toBe("Account");
    expect(document.activeElement?.textContent).toBe("Account");
    fireEvent.keyDown(strip, { key: "Home" });
    expect(selected()).toBe("General");
    // Only the selected tab is in the Tab order.
    expect(screen.getAllByRole("tab").filter((t) => t.tabIndex === 0).map((t) => t.textContent)).toEqual(["General"]);
  });
});

describe("a machine's card asked for", () => {
  const box = { id: "p2p:box", alias: "box", label: "Box", kind: "p2p" as const };
  it.each([
    { agents: true, tab: "Agents", card: "agents-card-p2p:box" },
    { agents: false, tab: "Machines", card: "fleet-card-p2p:box" },
  ])("switches to $tab and brings $card into view before saying it was handled", async ({ agents, tab, card }) => {
    const scrolled: string[] = [];
    const spy = vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(function (this: Element) {
      scrolled.push(this.id);
    });
    const handled = vi.fn();
    mount({}, null, { hosts: [box], focus: { hostId: box.id, agents, nonce: 1 }, onFocusHandled: handled });
    expect(selected()).toBe(tab);
    await waitFor(() => expect(handled).toHaveBeenCalledTimes(1));
    expect(scrolled).toContain(card);
    spy.mockRestore();
  });

  it("follows Agents → on a machine card to that machine's agents", async () => {
    const scrolled: string[] = [];
    const spy = vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(function (this: Element) {
      scrolled.push(this.id);
    });
    mount({}, { tab: "sandboxes", nonce: 3 }, { hosts: [box], hostConn: { [box.id]: { connected: true, healthy: true } } });
    fireEvent.click(await screen.findByRole("button", { name: "Agents →" }));
    expect(selected()).toBe("Agents");
    await waitFor(() => expect(scrolled).toContain("agents-card-p2p:box"));
    spy.mockRestore();
  });
});

describe("the add request", () => {
  it("opens the form once per request: coming back with the same request leaves it closed", async () => {
    const request = { tab: "sandboxes", intent: "add", nonce: 7 };
    const first = mount({}, request);
    expect(selected()).toBe("Machines");
    expect(await screen.findByRole("button", { name: "Close" })).toBeInTheDocument();
    first.view.unmount();
    mount({}, request);
    expect(selected()).toBe("Machines");
    expect(await screen.findByRole("button", { name: "Add a machine" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
  });
});

describe("the General tab", () => {
  it("shows no editor rows without an installed editor, even when the ssh entries are present", async () => {
    mount({ editors: [{ id: "zed", name: "Zed", installed: false }], sshPresent: true });
    await screen.findByText("Keep a copy of every chat");
    expect(screen.queryByRole("combobox", { name: "Editor" })).toBeNull();
    expect(screen.queryByText("Machines as ssh hosts")).toBeNull();
  });

  it("removes the ssh hosts and asks for the status again", async () => {
    const { double } = mount({ editors: [{ id: "zed", name: "Zed", installed: true }], sshPresent: true });
    double.handle("editor_ssh_uninstall", () => null);
    fireEvent.click(await screen.findByRole("button", { name: "Remove from ~/.ssh/config" }));
    await waitFor(() => expect(double.callsOf("editor_ssh_status").length).toBeGreaterThanOrEqual(2));
    expect(double.callsOf("editor_ssh_uninstall")).toHaveLength(1);
  });

  it("flips the history switch back when the change fails, with the error toast", async () => {
    const { double } = mount();
    double.handle("history_set_enabled", () => {
      throw "the disk is full";
    });
    const toggle = await screen.findByRole("switch", { name: "Keep a copy of every chat" });
    await waitFor(() => expect(toggle).toBeEnabled());
    expect(toggle).toHaveAttribute("aria-checked", "true");
    fireEvent.click(toggle);
    expect(await screen.findByText(/^Couldn't change local history: /)).toHaveTextContent("the disk is full");
    await waitFor(() => expect(toggle).toHaveAttribute("aria-checked", "true"));
    expect(double.callsOf("history_set_enabled")).toEqual([{ enabled: false }]);
  });

  it("reads a status that does not decode as unknown, keeping the controls off", async () => {
    mount({ history: { enabled: "yes", chats: -1 } });
    const toggle = await screen.findByRole("switch", { name: "Keep a copy of every chat" });
    expect(toggle).toBeDisabled();
    expect(screen.getByRole("button", { name: "Delete copies" })).toBeDisabled();
  });

  it("deletes the copies after the confirmation", async () => {
    const { double } = mount();
    let cleared = false;
    double.handle("history_clear", () => {
      cleared = true;
      return null;
    });
    expect(await screen.findByText("3 chats, 2.5 MB")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Delete copies" }));
    const dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete copies" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(cleared).toBe(true);
  });

  it("resets every setting, notifications included, and Undo brings them back", async () => {
    settingsStore.getState().update({ sendOnEnter: false, notificationsEnabled: true, notificationSound: false, appearance: "dark" });
    mount();
    expect(await screen.findByText("1.2.3")).toBeInTheDocument();
    expect(screen.getByText("Desktop client")).toBeInTheDocument();
    fireEvent.click(await screen.findByRole("button", { name: "Reset" }));
    expect(settingsStore.getState()).toMatchObject({ sendOnEnter: true, notificationsEnabled: false, notificationSound: true, appearance: "system" });
    fireEvent.click(await screen.findByRole("button", { name: "Undo" }));
    expect(settingsStore.getState()).toMatchObject({ sendOnEnter: false, notificationsEnabled: true, notificationSound: false, appearance: "dark" });
  });

  it("shows the privacy switches once the telemetry state is known, and a failed change as a toast", async () => {
    const { double } = mount();
    expect(screen.queryByText("Send crash reports")).toBeNull();
    act(() => telemetryStore.setState({ state: { crash_reports: true, usage: false, crash_reports_available: true, usage_config: null, install_id: "i" } }));
    double.handle("telemetry_set", () => {
      throw "not now";
    });
    fireEvent.click(await screen.findByRole("switch", { name: "Share anonymous usage data" }));
    expect(await screen.findByText("not now")).toBeInTheDocument();
    await waitFor(() => expect(screen.getByRole("switch", { name: "Share anonymous usage data" })).toBeEnabled());
  });
});

describe("the tab strip", () => {
  // Eight 100 px tabs in a 400 px strip: a desktop window with the sidebar open, not the phone layout.
  function overflowingStrip() {
    const scrolls: unknown[] = [];
    const restoreMedia = installMedia({ narrow: false });
    const spies = [
      vi.spyOn(HTMLElement.prototype, "offsetLeft", "get").mockImplementation(function (this: HTMLElement) {
        return this.getAttribute("role") === "tab" ? [...(this.parentElement?.children ?? [])].indexOf(this) * 100 : 0;
      }),
      vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockImplementation(function (this: HTMLElement) {
        return this.getAttribute("role") === "tab" ? 100 : 0;
      }),
      vi.spyOn(Element.prototype, "clientWidth", "get").mockImplementation(function (this: Element) {
        return this.getAttribute("role") === "tablist" ? 400 : 0;
      }),
      vi.spyOn(Element.prototype, "scrollWidth", "get").mockImplementation(function (this: Element) {
        return this.getAttribute("role") === "tablist" ? 800 : 0;
      }),
    ];
    const hadScrollTo = Object.prototype.hasOwnProperty.call(Element.prototype, "scrollTo");
    const previous = Element.prototype.scrollTo;
    Element.prototype.scrollTo = function (this: Element, options?: ScrollToOptions | number) {
      if (this.getAttribute("role") === "tablist") scrolls.push(options);
    } as typeof Element.prototype.scrollTo;
    const restore = () => {
      for (const spy of spies) spy.mockRestore();
      if (hadScrollTo) Element.prototype.scrollTo = previous;
      else delete (Element.prototype as { scrollTo?: unknown }).scrollTo;
      restoreMedia();
    };
    return { scrolls, restore };
  }

  it("scrolls itself to show the selected tab when not every tab fits, outside the phone layout too", () => {
    const strip = overflowingStrip();
    try {
      mount();
      fireEvent.click(screen.getByRole("tab", { name: "Account" }));
      // The last tab ends at 800 px; with its 28 px margin the strip scrolls to 800 + 28 - 400.
      expect(strip.scrolls.at(-1)).toMatchObject({ left: 428 });
    } finally {
      strip.restore();
    }
  });
});
