import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { sidebarStore } from "../../platform/storage/stores";
import { installMedia } from "../../test/media";
import { ScreenBar } from "./ScreenBar";
import { TooltipProvider } from "./Tooltip";

let restore = () => {};
afterEach(() => {
  restore();
  act(() => sidebarStore.setState({ open: true }));
});

const renderBar = (ui: React.ReactNode) => render(<TooltipProvider>{ui}</TooltipProvider>);

describe("ScreenBar", () => {
  it.each([
    { name: "Back by default", back: {}, label: "Back" },
    { name: "the label it is given", back: { label: "Options" }, label: "Options" },
  ])("Back reads $name and goes back", ({ back, label }) => {
    restore = installMedia({ narrow: false });
    const onClick = vi.fn();
    renderBar(<ScreenBar back={{ ...back, onClick }} title="Archived" />);
    fireEvent.click(screen.getByRole("button", { name: label }));
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("heading", { name: "Archived" })).toBeInTheDocument();
  });

  it.each([
    { name: "an open sidebar: no control", open: true, narrow: false, back: true, shown: false },
    { name: "a hidden sidebar: Show sidebar", open: false, narrow: false, back: true, shown: true },
    { name: "a hidden sidebar on a narrow screen with Back: Back only", open: false, narrow: true, back: true, shown: false },
    { name: "a hidden sidebar on a narrow screen without Back: Show sidebar", open: false, narrow: true, back: false, shown: true },
  ])("$name", ({ open, narrow, back, shown }) => {
    restore = installMedia({ narrow });
    act(() => sidebarStore.setState({ open }));
    renderBar(<ScreenBar back={back ? { onClick: () => {} } : undefined} title="Worktrees" />);
    expect(screen.queryByRole("button", { name: "Show sidebar" }) !== null).toBe(shown);
  });

  it("Show sidebar opens the sidebar and then goes away", () => {
    restore = installMedia({ narrow: false });
    act(() => sidebarStore.setState({ open: false }));
    renderBar(<ScreenBar back={{ onClick: () => {} }} title="Account" right={<button type="button">Sign out</button>} />);
    fireEvent.click(screen.getByRole("button", { name: "Show sidebar" }));
    expect(sidebarStore.getState().open).toBe(true);
    expect(screen.queryByRole("button", { name: "Show sidebar" })).toBeNull();
    // The right slot sits at the far end of the bar, after the title.
    const bar = screen.getByRole("banner");
    expect([...bar.querySelectorAll("button, h1")].map((el) => el.textContent)).toEqual(["Back", "Account", "Sign out"]);
  });
});
