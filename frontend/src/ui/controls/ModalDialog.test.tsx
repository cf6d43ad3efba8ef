import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { handleBack } from "../../model/nav/overlay";
import { DialogStep, ModalDialog } from "./ModalDialog";

const closers = {
  Escape: () => fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" }),
  back: () => act(() => void handleBack()),
  "close button": () => fireEvent.click(screen.getByRole("button", { name: "Close" })),
};

describe("ModalDialog", () => {
  it.each([
    ["Escape", false, 1],
    ["back", false, 1],
    ["close button", false, 1],
    ["Escape", true, 0],
    ["back", true, 0],
    ["close button", true, 0],
  ] as const)("%s while busy=%s asks to close %i times", (how, busy, calls) => {
    const onClose = vi.fn();
    render(<ModalDialog open closeButton busy={busy} onClose={onClose} title="Connect" description="Why" />);
    closers[how]();
    expect(onClose).toHaveBeenCalledTimes(calls);
    expect(screen.getByRole("dialog", { name: "Connect" })).toHaveAccessibleDescription("Why");
  });

  it("has no close button unless asked", () => {
    render(<ModalDialog open onClose={() => {}} title="Install" description="Where" />);
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
  });

  it("numbers a step and ticks it once done", () => {
    render(
      <>
        <DialogStep n={1} title="Paste it" done />
        <DialogStep n={2} title="Send it" />
      </>,
    );
    const steps = [...document.querySelectorAll("[data-step]")];
    expect(steps.map((s) => [s.getAttribute("data-step"), s.hasAttribute("data-done"), s.textContent])).toEqual([
      ["1", true, "✓Step 1, done: Paste it"],
      ["2", false, "2Step 2: Send it"],
    ]);
  });
});
