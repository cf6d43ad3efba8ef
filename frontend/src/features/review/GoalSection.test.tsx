import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { GoalSection } from "./GoalSection";

const goal = (tokens_used: number, token_budget?: number) => ({ objective: "Ship it", status: "active", tokens_used, ...(token_budget === undefined ? {} : { token_budget }) });

describe("the goal's token figures", () => {
  it.each([
    { used: 999, budget: undefined, shown: "999" },
    { used: 1250, budget: 150_000, shown: "1.3k / 150k" },
    { used: 999_950, budget: 9_999_999, shown: "1.00M / 10.0M" },
    { used: 99_960, budget: 2_000_000, shown: "100k / 2.00M" },
    { used: 1_250_000, budget: 25_000_000, shown: "1.25M / 25.0M" },
    { used: 25_000_000, budget: 3_400_000_000, shown: "25.0M / 3.40B" },
  ])("$used of $budget reads “$shown”", ({ used, budget, shown }) => {
    render(
      <TooltipProvider>
        <GoalSection goal={goal(used, budget)} canSetGoal />
      </TooltipProvider>,
    );
    expect(screen.getByText("Tokens").nextElementSibling?.textContent).toBe(shown);
  });
});
