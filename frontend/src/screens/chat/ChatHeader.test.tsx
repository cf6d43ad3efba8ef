import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { sidebarStore } from "../../platform/storage/stores";
import { shell } from "../../test/shellDouble";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import type { ChatIssue, LiveIssueState } from "../../ui/issueLinks";
import { ChatHeader } from "./ChatHeader";
import { fitHeader } from "./headerFit";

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

describe("the chat header's width", () => {
  // The header's padding: its border box is this much wider than what its observer reports.
  const PADDING = 24;
  const BRANCH = "feature/a-branch-name-long-enough-to-be-the-first-part-to-go-when-room-is-short";

  function observeWith(report: { width: number }) {
    const callbacks: ResizeObserverCallback[] = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(callback: ResizeObserverCallback) {
          callbacks.push(callback);
        }
        observe() {}
        disconnect() {}
      },
    );
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(
      () => ({ width: report.width + PADDING, height: 40, top: 0, left: 0, right: report.width + PADDING, bottom: 40, x: 0, y: 0, toJSON: () => ({}) }) as DOMRect,
    );
    return () =>
      act(() => callbacks.forEach((callback) => callback([{ contentRect: { width: report.width } } as ResizeObserverEntry], {} as ResizeObserver)));
  }

  const header = () => (
    <TooltipProvider>
      <ChatHeader title="Fix the ports" vozozor="Scripted agent" branch={BRANCH} />
    </TooltipProvider>
  );
  const showsBranch = () => screen.queryByText(BRANCH) !== null;

  it("opens the next chat at the width the last one had, and draws no part that the width then takes away", () => {
    // The widest room that still has to drop the branch, by the header's own rule, less than the
    // padding from room that keeps it.
    const base = { sidebarControl: 0, buttons: 1, agent: "Scripted agent", hasPercentage: false, notice: 0, title: "Fix the ports", parent: null, tokenText: null, issueText: null };
    let width = 2000;
    while (width > 0 && !fitHeader({ ...base, width, branch: BRANCH }).branch) width -= 1;
    expect(fitHeader({ ...base, width: width + PADDING, branch: BRANCH }).branch).toBe(false);
    const report = observeWith({ width });

    const first = render(header());
    report();
    expect(showsBranch()).toBe(false);
    first.unmount();

    const seen: boolean[] = [];
    const Watch = () => {
      seen.push(showsBranch());
      return null;
    };
    render(
      <>
        {header()}
        <Watch />
      </>,
    );
    seen.push(showsBranch());
    report();
    seen.push(showsBranch());
    expect(seen.filter((shown) => shown)).toEqual([]);
  });
});
