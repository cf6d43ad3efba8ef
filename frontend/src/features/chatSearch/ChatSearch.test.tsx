import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ChatSearch } from "./ChatSearch";
import { placeholderRow } from "../../model/chatlist/useFleet";

function mount() {
  render(
    <>
      <button type="button">Behind the scrim</button>
      <ChatSearch
        rows={[]}
        projectLabels={new Map()}
        onOpen={vi.fn()}
        onClose={vi.fn()}
        onOpenOptions={vi.fn()}
        onOpenUtility={vi.fn()}
        onOpenUsage={vi.fn()}
        onNewChatIn={vi.fn()}
      />
    </>,
  );
  return screen.getByRole("dialog", { name: "Search chats" });
}

const stops = (dialog: HTMLElement) => [...dialog.querySelectorAll<HTMLElement>("input, button")];

describe("the search palette's focus", () => {
  it.each([
    { name: "Tab on its last control goes to its first", from: "last", shiftKey: false, to: "first", key: "Tab" },
    { name: "Shift+Tab on its first control goes to its last", from: "first", shiftKey: true, to: "last", key: "Tab" },
    // WebKitGTK's name for the key of Shift+Tab.
    { name: "Shift+Tab as WebKitGTK reports it goes to its last", from: "first", shiftKey: true, to: "last", key: "Unidentified" },
  ] as const)("$name", ({ from, shiftKey, to, key }) => {
    const dialog = mount();
    expect(dialog).toHaveAttribute("aria-modal", "true");
    const controls = stops(dialog);
    const pick = (which: "first" | "last") => (which === "first" ? controls[0] : controls.at(-1)) as HTMLElement;
    pick(from).focus();
    const event = fireEvent.keyDown(pick(from), { key, code: "Tab", shiftKey });
    expect(event).toBe(false);
    expect(document.activeElement).toBe(pick(to));
    expect(dialog.contains(document.activeElement)).toBe(true);
  });

  it("Tab between its controls is left to the browser", () => {
    const dialog = mount();
    const controls = stops(dialog);
    expect(controls.length).toBeGreaterThan(2);
    (controls[0] as HTMLElement).focus();
    expect(fireEvent.keyDown(controls[0] as HTMLElement, { key: "Tab" })).toBe(true);
  });
});

describe("a chat still starting", () => {
  it("is not offered: its placeholder has no chat to open yet", () => {
    const started = placeholderRow({ id: "pending-1", hostId: "local", workspacePath: "/work/web", agent_info: null, title: "Fix the login", startedAtMs: 2, origin: "newchat" }, "This computer");
    const listed = { ...placeholderRow({ id: "x", hostId: "local", workspacePath: "/work/web", agent_info: null, title: "Fix the logout", startedAtMs: 1, origin: "" }, "This computer"), sessionId: "s-1", pending: false, state: "idle" };
    const onOpen = vi.fn();
    render(<ChatSearch rows={[started, listed]} projectLabels={new Map()} onOpen={onOpen} onClose={vi.fn()} />);
    const dialog = screen.getByRole("dialog", { name: "Search chats" });
    const input = screen.getByPlaceholderText("Search chats…");
    fireEvent.change(input, { target: { value: "fix" } });
    expect([...dialog.querySelectorAll("[cmdk-item]")].map((el) => el.getAttribute("data-value"))).toEqual(["local:s-1"]);
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onOpen.mock.calls).toEqual([["local", "s-1"]]);
  });
});
