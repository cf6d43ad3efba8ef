import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { shell } from "../../../test/shellDouble";
import { TooltipProvider } from "../../../ui/controls/Tooltip";
import type { ChatIssue, LiveIssueState } from "../../../ui/issueLinks";
import { SidePanel } from "./SidePanel";

function renderPanel(issue: ChatIssue | null, issueState: LiveIssueState | null) {
  return render(
    <TooltipProvider>
      <SidePanel
        overlay={false}
        onDismiss={() => {}}
        subAgents={[]}
        usage={null}
        startedAtMs={null}
        lastActivityMs={null}
        ended={false}
        parent={null}
        children={[]}
        issue={issue}
        issueState={issueState}
      />
    </TooltipProvider>,
  );
}

const GITHUB: ChatIssue = { provider: "github", key: "#7", title: "Ports vanish", url: "https://github.com/acme/app/issues/7" };
const LINEAR: ChatIssue = { provider: "linear", key: "ENG-4", title: "Login loops", url: "https://linear.app/acme/issue/ENG-4" };

describe("the Usage section's issue row", () => {
  it.each([
    { name: "a GitHub issue with its live state", issue: GITHUB, live: { state: "closed", label: "Closed" }, label: "#7 Closed: Open on GitHub", icon: "github-closed" },
    { name: "a Linear issue in triage", issue: LINEAR, live: { state: "triage", label: "Triage" }, label: "ENG-4 Triage: Open in Linear", icon: "linear-backlog" },
    { name: "an issue whose state is not known yet", issue: GITHUB, live: null, label: "#7: Open on GitHub", icon: "no-state" },
  ])("$name", ({ issue, live, label, icon }) => {
    shell().handle("plugin:opener|open_url", () => null);
    renderPanel(issue, live);
    // The section shows for the issue alone, with no start time and no usage.
    const usage = screen.getByRole("region", { name: "Usage" });
    const row = within(usage).getByRole("button", { name: label });
    expect(row.textContent).toContain("Issue");
    expect(row.querySelector("svg")?.getAttribute("data-icon")).toBe(icon);
    fireEvent.click(row);
    expect(shell().callsOf("plugin:opener|open_url")).toEqual([{ url: issue.url }]);
  });

  it("is not there without an issue, and neither is an empty section", () => {
    renderPanel(null, null);
    expect(screen.queryByRole("region", { name: "Usage" })).toBeNull();
  });
});
