import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { sidebarStore } from "../../platform/storage/stores";
import { shell } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import type { ChatIssue, LiveIssueState } from "../../ui/issueLinks";
import { ChatHeader } from "./ChatHeader";

afterEach(() => act(() => sidebarStore.setState({ open: true })));

const ISSUE: ChatIssue = { provider: "github", key: "#7", title: "Ports vanish", url: "https://github.com/acme/app/issues/7" };

const renderHeader = (issue: ChatIssue | null, issueState: LiveIssueState | null = null) =>
  render(
    <TooltipProvider>
      <ChatHeader title="Fix the ports" vozozor="Scripted agent" issue={issue} issueState={issueState} />
    </TooltipProvider>,
  );

describe("the chat header's issue", () => {
  it.each([
    { name: "before its state is known: the grey ring and the key", live: null, icon: "no-state", text: "#7" },
    { name: "with its live state: the state's icon and label", live: { state: "closed", label: "Closed" }, icon: "github-closed", text: "#7Closed" },
    { name: "an open issue: the open icon", live: { state: "open", label: "Open" }, icon: "github-open", text: "#7Open" },
  ])("$name", ({ live, icon, text }) => {
    renderHeader(ISSUE, live);
    const chip = screen.getByTitle("Ports vanish \u2014 Open on GitHub");
    expect(chip.querySelector("svg")?.getAttribute("data-icon")).toBe(icon);
    expect([...chip.querySelectorAll("span")].map((s) => s.textContent).join("")).toBe(text);
  });

  it("opens the issue in the browser, and shows no chip for a chat without one", () => {
    shell().handle("plugin:opener|open_url", () => null);
    const { unmount } = renderHeader(ISSUE, { state: "open", label: "Open" });
    fireEvent.click(screen.getByTitle("Ports vanish \u2014 Open on GitHub"));
    expect(shell().callsOf("plugin:opener|open_url")).toEqual([{ url: ISSUE.url }]);
    unmount();
    renderHeader(null);
    expect(screen.queryByTitle(/Open on GitHub/)).toBeNull();
  });

  it("offers Show sidebar only while the sidebar is hidden", () => {
    act(() => sidebarStore.setState({ open: false }));
    renderHeader(null);
    const header = screen.getByRole("banner");
    fireEvent.click(within(header).getByRole("button", { name: "Show sidebar" }));
    expect(within(header).queryByRole("button", { name: "Show sidebar" })).toBeNull();
  });
});
