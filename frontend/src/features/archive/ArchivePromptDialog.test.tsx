import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { PromptBody } from "./ArchivePromptDialog";

describe("the archive prompt", () => {
  it("lets the keyboard reach a checkout's path", async () => {
    const checkout = { checkout: "/home/me/.kest/worktrees/web-fix", branch: "kest/fix", head: "abc", base_ref: "main", dirty: true };
    render(
      <TooltipProvider>
        <PromptBody prompt={{ unmerged: [], dirty: [checkout], unchecked: false }} />
      </TooltipProvider>,
    );
    const name = screen.getByText("kest/fix");
    act(() => name.focus());
    expect(document.activeElement).toBe(name);
    expect(await screen.findByRole("tooltip")).toHaveTextContent("/home/me/.kest/worktrees/web-fix");
  });
});
