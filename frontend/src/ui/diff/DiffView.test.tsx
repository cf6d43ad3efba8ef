import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { DiffView, type Selection } from "./DiffView";
import { addedFile, MODIFIED } from "./testDiffs";

const rowsOf = (section: Element) => section.querySelectorAll("tr.cx-diff-line").length;

// Thousands of table rows take a while in jsdom on a loaded machine.
const BIG = 60_000;

describe("DiffView", () => {
  it("shows four of five 1000-line files, each cut, and folds the fifth", () => {
    const text = [1, 2, 3, 4, 5].map((i) => addedFile(`f${i}.txt`, 1000)).join("");
    render(<DiffView diff={text} expanded />);
    const sections = screen.getAllByTestId("diff-file");
    expect(sections.map((s) => [s.getAttribute("data-path"), rowsOf(s)])).toEqual([
      ["f1.txt", 800],
      ["f2.txt", 800],
      ["f3.txt", 800],
      ["f4.txt", 800],
    ]);
    expect(screen.getAllByText("800 of 1,000 lines")).toHaveLength(4);
    const folded = screen.getByTestId("diff-folded");
    expect(folded).toHaveTextContent("1 more file · 1,000 lines");
    expect(folded).toHaveTextContent("f5.txt");
    fireEvent.click(screen.getByRole("button", { name: "Show all" }));
    expect(screen.getAllByTestId("diff-file")).toHaveLength(5);
    expect(screen.queryByTestId("diff-folded")).toBeNull();
  }, BIG);

  it("shows a whole long file after its Show all bar, until the text changes", () => {
    const { rerender } = render(<DiffView diff={addedFile("big.txt", 5000)} expanded />);
    expect(screen.getByText("800 of 5,000 lines")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Show all 5,000 lines" }));
    expect(rowsOf(screen.getByTestId("diff-file"))).toBe(5000);
    expect(screen.queryByTestId("diff-cut")).toBeNull();
    rerender(<DiffView diff={addedFile("big.txt", 5001)} expanded />);
    expect(rowsOf(screen.getByTestId("diff-file"))).toBe(800);
  }, BIG);

  it.each([
    { name: "binary files only", text: "diff --git a/p.png b/p.png\nBinary files a/p.png and b/p.png differ\n" },
    { name: "prose", text: "not a diff\n\nat all\n" },
  ])("falls back to the plain view for $name", ({ text }) => {
    render(<DiffView diff={text} />);
    const plain = screen.getByTestId("diff-plain");
    expect(plain.querySelectorAll("pre > div")).toHaveLength(text.trimEnd().split("\n").length);
    expect(screen.queryByTestId("diff-file")).toBeNull();
  });

  it("hides hunk headers of made-up hunks, marks kinds and hangs indented lines", () => {
    const { container, rerender } = render(<DiffView diff={MODIFIED} />);
    expect(container.querySelectorAll("tr.cx-diff-hunk")).toHaveLength(2);
    expect(container.querySelector('[data-key="d2"]')).toHaveClass("cx-diff-del");
    expect(container.querySelector('[data-key="i2"]')).toHaveClass("cx-diff-add");
    expect(container.querySelector('[data-key="i11"]')).toHaveClass("cx-hang-8");
    // The one number column: deleted lines show their old number.
    expect(container.querySelector('[data-key="d3"] .cx-diff-gutter-new')).toHaveTextContent("3");
    rerender(<DiffView diff={MODIFIED} syntheticHunks />);
    expect(container.querySelectorAll("tr.cx-diff-hunk")).toHaveLength(0);
  });

  it("selects lines by their numbers and shows notes and the form under them", () => {
    function Harness() {
      const [selection, setSelection] = useState<Selection | null>(null);
      return (
        <DiffView
          diff={MODIFIED}
          review={{
            selection,
            onSelect: setSelection,
            annotations: [
              { side: "new", line: 3, node: <p>first note</p> },
              { side: "new", line: 3, node: <p>second note</p> },
              { side: "old", line: 2, node: <p>old note</p> },
            ],
            composer: <p>the form</p>,
          }}
        />
      );
    }
    const { container } = render(<Harness />);
    const gutter = (key: string) => container.querySelector(`[data-key="${key}"] .cx-diff-gutter-new`) as Element;
    fireEvent.click(gutter("n1-1"));
    fireEvent.click(gutter("n4-3"), { shiftKey: true });
    expect([...container.querySelectorAll(".cx-diff-selected")].map((r) => r.getAttribute("data-key"))).toEqual(["n1-1", "i2", "n4-3"]);
    const widget = container.querySelector('[data-key="n4-3"] + tr.cx-diff-widget');
    expect(widget?.textContent).toBe("first notesecond notethe form");
    expect(container.querySelector('[data-key="d2"] + tr.cx-diff-widget')).toHaveTextContent("old note");
    // Shift on the old side starts a new selection there.
    fireEvent.click(gutter("d3"), { shiftKey: true });
    expect([...container.querySelectorAll(".cx-diff-selected")].map((r) => r.getAttribute("data-key"))).toEqual(["d3"]);
  });
});
