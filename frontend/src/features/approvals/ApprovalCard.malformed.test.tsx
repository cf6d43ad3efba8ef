// A question card that a machine sent malformed shows what it can read.

import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ApprovalCard } from "./ApprovalCard";

describe("a question card with malformed questions", () => {
  it("draws what it can read and drops the rest", () => {
    render(
      <ApprovalCard
        request={{
          id: "q1",
          subject: {
            type: "interaction",
            request: {
              kind: "questions",
              title: { not: "text" },
              questions: [
                { id: "q", prompt: { text: "?" }, options: [{ id: "yes", label: { bold: "Yes" } }, { id: "no", label: "No", description: 5 }, 7, null] },
                { prompt: "no id" },
                "what?",
              ],
            },
          },
        }}
        capabilities={null}
        onRespond={() => {}}
      />,
    );
    expect(screen.getByText("Unreadable question")).toBeInTheDocument();
    expect(screen.getAllByRole("radio")).toHaveLength(2);
    expect(screen.getByText("yes")).toBeInTheDocument();
    expect(screen.getByText("No")).toBeInTheDocument();
    expect(screen.queryByText("no id")).toBeNull();
  });
});
