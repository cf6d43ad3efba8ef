import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ChatSearch } from "./ChatSearch";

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
