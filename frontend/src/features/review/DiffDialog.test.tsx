import { describe, expect, it } from "vitest";
import type { EditsFile } from "../../model/transcript/types";
import { editsDialogFiles } from "./DiffDialog";

const file = (path: string, diff: string): EditsFile => ({ path, added: 1, removed: 1, applied: true, pending: false, diff, syntheticHunks: false });

describe("a turn's edits in the diff dialog", () => {
  it("lists the files that have a diff, each with what became of it", () => {
    const files = [
      file("new.ts", "--- /dev/null\n+++ b/new.ts\n@@ -0,0 +1 @@\n+a\n"),
      file("gone.ts", "--- a/gone.ts\n+++ /dev/null\n@@ -1 +0,0 @@\n-a\n"),
      file("changed.ts", "--- a/changed.ts\n+++ b/changed.ts\n@@ -1 +1 @@\n-a\n+b\n"),
      file("binary.png", ""),
    ];
    expect(editsDialogFiles(files).map((f) => [f.path, f.status])).toEqual([
      ["new.ts", "A"],
      ["gone.ts", "D"],
      ["changed.ts", "M"],
    ]);
  });
});
