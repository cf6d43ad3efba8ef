// What an edits block and a question card hold outlives their row (the virtual list drops rows
// that scroll away), and the undo warning follows edits that arrive after the row was drawn.

import { act, fireEvent, render, screen } from "@testing-library/react";
import { memo } from "react";
import { describe, expect, it } from "vitest";
import { ApprovalCard } from "../../features/approvals";
import { createStore } from "../../shared/store";
import { createRowStates, RowStatesProvider } from "../../model/transcript/rowState";
import type { EditsBlock as Block, TranscriptBlock } from "../../model/transcript/types";
import { EditsBlock, LaterEditsBlock } from "../../features/edits";

const edits = (key: string, turn: string): Block => ({
  kind: "edits",
  key,
  files: [{ path: `${key}.ts`, added: 1, removed: 0, applied: true, pending: false, diff: "@@ -1 +1 @@\n-a\n+b\n", syntheticHunks: false }],
  added: 1,
  removed: 0,
  turn,
  timing: null,
});

describe("row state kept outside the row", () => {
  it("an edits block is still Undone when its row comes back", async () => {
    const states = createRowStates();
    const row = () => (
      <RowStatesProvider states={states}>
        <EditsBlock block={edits("e1", "t1")} onUndo={async () => true} />
      </RowStatesProvider>
    );
    const first = render(row());
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    await act(async () => {
      fireEvent.click(screen.getAllByRole("button", { name: "Undo" }).at(-1)!);
    });
    expect(screen.getByRole("button", { name: "Undone" })).toBeDisabled();
    first.unmount();
    render(row());
    expect(screen.getByRole("button", { name: "Undone" })).toBeDisabled();
  });

  it("a question card's typed answer is still there when its row comes back", () => {
    const states = createRowStates();
    const request = {
      id: "ap-1",
      subject: { type: "interaction", request: { kind: "questions", title: "Setup", questions: [{ id: "q", prompt: "Which port?", options: [], allow_custom: true }] } },
    };
    const row = () => (
      <RowStatesProvider states={states}>
        <ApprovalCard request={request} capabilities={null} onRespond={() => {}} />
      </RowStatesProvider>
    );
    const first = render(row());
    fireEvent.change(screen.getByRole("textbox", { name: "Other answer" }), { target: { value: "8080" } });
    first.unmount();
    render(row());
    expect(screen.getByRole("textbox", { name: "Other answer" })).toHaveValue("8080");
  });
});

describe("the undo warning of a drawn row", () => {
  it("counts a later turn's edits that arrived after the row was drawn", () => {
    const blocks = createStore<{ blocks: readonly TranscriptBlock[] }>(() => ({ blocks: [edits("e1", "t1")] }));
    const first = edits("e1", "t1");
    // The transcript's rows are memoised: the row itself is not drawn again when later blocks come.
    const Row = memo(function Row() {
      return <LaterEditsBlock blocks={blocks} block={first} onUndo={async () => true} />;
    });
    render(<Row />);
    act(() => blocks.setState({ blocks: [first, edits("e2", "t2")] }));
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    expect(screen.getByRole("dialog")).toHaveTextContent("The edits of 1 later turn are undone too.");
  });
});
