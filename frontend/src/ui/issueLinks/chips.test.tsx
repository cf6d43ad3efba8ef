import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { shell } from "../../test/shellDouble";
import { IssueChip } from "./IssueChip";
import { IssueReferenceChip } from "./IssueReferenceChip";

describe("IssueReferenceChip", () => {
  it("opens what the agent received, and its link opens the issue in the browser", () => {
    shell().handle("plugin:opener|open_url", () => null);
    const reference = {
      provider: "github",
      key: "#7",
      title: "Flaky test",
      url: "https://github.com/acme/app/issues/7",
      text: "Issue #7: Flaky test\nhttps://github.com/acme/app/issues/7\n",
      fetched_at_ms: Date.now(),
    };
    render(<IssueReferenceChip reference={reference} />);
    fireEvent.click(screen.getByRole("button", { name: "#7 Flaky test: what the agent received" }));
    const group = screen.getByRole("group", { name: "What the agent received" });
    expect(group.textContent).toContain("acme/app#7");
    expect(group.textContent).toContain("No description.");
    expect(group.textContent).toMatch(/What the agent received: title, 0\.\d KB/);
    fireEvent.click(screen.getByRole("button", { name: "Open on GitHub" }));
    expect(shell().callsOf("plugin:opener|open_url")).toEqual([{ url: "https://github.com/acme/app/issues/7" }]);
  });
});

describe("two messages citing one issue", () => {
  // A press on a chip whose toggle id matches an open popover's is taken as that popover's own toggle.
  it("give each chip a toggle of its own, so one chip's popover never takes the other for its toggle", () => {
    const reference = { provider: "github", key: "#7", title: "Flaky test", url: "https://github.com/acme/app/issues/7", text: "Issue #7: Flaky test\n", fetched_at_ms: Date.now() };
    render(
      <>
        <IssueReferenceChip reference={reference} />
        <IssueReferenceChip reference={reference} />
      </>,
    );
    const toggles = screen.getAllByRole("button", { name: "#7 Flaky test: what the agent received" }).map((b) => b.getAttribute("data-cx-popover-toggle"));
    expect(new Set(toggles).size).toBe(2);
  });
});

describe("IssueChip", () => {
  it.each([
    { name: "no live state: the grey ring", live: null, pr: null, icon: "no-state", text: "ENG-1" },
    { name: "a Linear issue in triage", live: { state: "triage", label: "Triage" }, pr: null, icon: "linear-backlog", text: "ENG-1Triage" },
    { name: "a merged pull request", live: { state: "started", label: "In Progress" }, pr: { number: 9, state: "merged", url: "https://x/pr/9" }, icon: "linear-started", text: "ENG-1In Progress\u2192PR #9merged" },
  ])("$name", ({ live, pr, icon, text }) => {
    const { container } = render(<IssueChip issue={{ provider: "linear", key: "ENG-1", title: "Login", url: "https://linear.app/x", pr }} live={live} />);
    expect(container.querySelector("svg")?.getAttribute("data-icon")).toBe(icon);
    // The icon's own title is its accessible name; the visible text is in the spans.
    expect([...container.querySelectorAll("span")].map((span) => span.textContent).join("")).toBe(text);
    if (pr !== null) {
      const merged = screen.getByText("merged");
      expect(merged.className).toContain("text-cx-green");
      expect(screen.getByTitle("Pull request #9, merged \u2014 open on the forge")).toBeTruthy();
    }
  });
});
