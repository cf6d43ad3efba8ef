// Diff text from an agent or a gateway, built from fixed seeds out of pieces of real diffs: the
// parser never throws, and the view always draws either files or the plain view.

import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { hostile } from "../../test/hostile";
import { DiffView } from "./DiffView";
import { parseDiff } from "./parse";

const PIECES = [
  "diff --git a/x b/x\n",
  "diff --git a/a b/b\n",
  "--- a/x\n",
  "+++ b/x\n",
  "--- /dev/null\n",
  "+++ /dev/null\n",
  "@@ -1,2 +1,2 @@\n",
  "@@ -0,0 +1 @@\n",
  "@@ -1 +0,0 @@\n",
  "@@ -9999999999,1 +1,1 @@\n",
  "@@ garbage @@\n",
  " ctx\n",
  "+add\n",
  "-del\n",
  "-- x\n",
  "\\ No newline at end of file\n",
  "rename from a\n",
  "rename to b\n",
  "Binary files a/x and b/x differ\n",
  "\n",
  "\r\n",
  "\t\tx\n",
];

describe("hostile diff text", () => {
  it.each([1, 2, 3, 5, 8, 13, 21, 34])("seed %d: parses or falls back, and draws", (seed) => {
    const gen = hostile(seed);
    for (let i = 0; i < 40; i++) {
      const text = Array.from({ length: gen.int(30) }, () => (gen.int(8) === 0 ? gen.string() : gen.pick(PIECES))).join("");
      const files = parseDiff(text);
      if (files !== null) for (const f of files) for (const h of f.hunks) expect(Array.isArray(h.changes)).toBe(true);
      const { container, unmount } = render(<DiffView diff={text} />);
      const drawn = container.querySelector('[data-testid="diff-file"], [data-testid="diff-plain"]');
      expect(drawn).not.toBeNull();
      unmount();
    }
  });
});
