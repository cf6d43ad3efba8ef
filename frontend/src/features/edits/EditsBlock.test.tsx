import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { EditsBlock as Block, EditsFile } from "../../model/transcript/types";
import { EditsBlock } from "./EditsBlock";

const file = (path: string, added: number, removed: number, diff = "@@ -1 +1 @@\n-a\n+b\n"): EditsFile => ({
  path,
  added,
  removed,
  applied: true,
  pending: false,
  diff,
  syntheticHunks: false,
});

const block = (files: EditsFile[], turn: string | null = "t1"): Block => ({
  kind: "edits",
  key: "e1",
  files,
  added: files.reduce((n, f) => n + f.added, 0),
  removed: files.reduce((n, f) => n + f.removed, 0),
  turn,
  timing: null,
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("the edits block", () => {
  it.each([
    { files: 5, shown: 3, more: "2 more files" },
    { files: 4, shown: 3, more: "1 more file" },
    { files: 3, shown: 3, more: null },
  ])("$files files show $shown and “$more”", ({ files, shown, more }) => {
    const list = Array.from({ length: files }, (_, i) => file(`src/f${i}.ts`, 1, 0));
    render(<EditsBlock block={block(list)} />);
    expect(screen.getAllByRole("button", { name: /src\/f/ })).toHaveLength(shown);
    if (more === null) return;
    fireEvent.click(screen.getByRole("button", { name: more }));
    expect(screen.getAllByRole("button", { name: /src\/f/ })).toHaveLength(files);
  });

  it("counts lines: +0 for an empty new file, the minus count alone for removals", () => {
    render(<EditsBlock block={block([file("empty.txt", 0, 0, ""), file("gone.ts", 0, 1200)])} />);
    expect(screen.getByText("Edited 2 files")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /empty\.txt/ })).toHaveTextContent("empty.txt+0");
    expect(screen.getByRole("button", { name: /gone\.ts/ }).textContent).toBe(`gone.ts\u2212${(1200).toLocaleString()}`);
  });

  it.each([
    { name: "a proposal waiting for approval", files: [{ ...file("notes.md", 3, 0), applied: false, pending: true }], heading: "Proposed edit to 1 file+3", undo: false },
    { name: "a denied proposal", files: [{ ...file("notes.md", 3, 0), applied: false }], heading: "Edit not applied to 1 file+3", undo: false },
    { name: "one of two applied", files: [file("a.ts", 2, 1), { ...file("b.ts", 5, 0), applied: false }], heading: `Edited 1 of 2 files+2${"\u2212"}1`, undo: true },
    { name: "every file applied", files: [file("a.ts", 2, 1), file("b.ts", 5, 0)], heading: `Edited 2 files+7${"\u2212"}1`, undo: true },
  ])("$name", ({ files, heading, undo }) => {
    const { container } = render(<EditsBlock block={block(files)} onUndo={async () => true} />);
    const header = container.querySelector("[data-edits-heading]")?.parentElement;
    expect(header?.textContent?.replace(/Undo$/, "")).toBe(heading);
    expect(screen.queryByRole("button", { name: "Undo" }) !== null).toBe(undo);
  });

  it.each([
    { name: "no undo handler", onUndo: false, turn: "t1" },
    { name: "no turn id", onUndo: true, turn: null },
  ])("offers no Undo with $name", ({ onUndo, turn }) => {
    render(<EditsBlock block={block([file("a", 1, 0)], turn)} onUndo={onUndo ? async () => true : undefined} />);
    expect(screen.queryByRole("button", { name: "Undo" })).toBeNull();
  });

  it("asks first, says which later turns are undone with it, and ends as Undone", async () => {
    const pending = deferred<boolean>();
    const onUndo = vi.fn(() => pending.promise);
    render(<EditsBlock block={block([file("a", 1, 0)])} onUndo={onUndo} laterTurns={2} />);
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveTextContent("Undo these edits?");
    expect(dialog).toHaveTextContent("Files go back to before this turn. The edits of 2 later turns are undone too.");
    fireEvent.click(screen.getAllByRole("button", { name: "Undo" }).at(-1)!);
    expect(onUndo).toHaveBeenCalledWith("t1");
    expect(screen.getAllByRole("button", { name: "Undoing…" }).length).toBeGreaterThan(0);
    await act(async () => pending.resolve(true));
    expect(screen.queryByRole("dialog")).toBeNull();
    const done = screen.getByRole("button", { name: "Undone" });
    expect(done).toBeDisabled();
    fireEvent.click(done);
    expect(onUndo).toHaveBeenCalledTimes(1);
  });

  it("returns to Undo when the rewind fails, and Cancel sends nothing", async () => {
    const onUndo = vi.fn(async () => false);
    render(<EditsBlock block={block([file("a", 1, 0)])} onUndo={onUndo} />);
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onUndo).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    await act(async () => {
      fireEvent.click(screen.getAllByRole("button", { name: "Undo" }).at(-1)!);
    });
    expect(onUndo).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: "Undo" })).toBeEnabled();
  });
});
