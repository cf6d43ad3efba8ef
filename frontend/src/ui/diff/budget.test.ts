import { describe, expect, it } from "vitest";
import { cutHunks, estimatedHeight, fileForm, leadingColumns, selectLine, shownFileCount, type Selection } from "./budget";
import { displayPath, lineCount, parseDiff } from "./parse";
import { addedFile, MODIFIED } from "./testDiffs";

describe("shownFileCount", () => {
  it.each([
    { name: "five files of 1000: the fifth folds", counts: [1000, 1000, 1000, 1000, 1000], shown: 4 },
    { name: "one huge file is always shown", counts: [9000], shown: 1 },
    { name: "a huge file counts only its first 800", counts: [5000, 10], shown: 2 },
    { name: "small files all show", counts: [10, 20, 30], shown: 3 },
    { name: "2999 lines leave room for one more", counts: [800, 800, 800, 599, 5, 5], shown: 5 },
    { name: "exactly 3000 folds the next", counts: [800, 800, 800, 600, 5], shown: 4 },
    { name: "no files", counts: [], shown: 0 },
  ])("$name", ({ counts, shown }) => {
    expect(shownFileCount(counts)).toBe(shown);
  });
});

describe("fileForm", () => {
  it.each([
    { name: "800 lines show whole", n: 800, expanded: false, shown: 800, cut: false, coloured: true },
    { name: "801 lines are cut", n: 801, expanded: false, shown: 800, cut: true, coloured: true },
    { name: "5000 cut: 800 coloured", n: 5000, expanded: false, shown: 800, cut: true, coloured: true },
    { name: "5000 whole: all coloured", n: 5000, expanded: true, shown: 5000, cut: false, coloured: true },
    { name: "5001 cut: 800 coloured", n: 5001, expanded: false, shown: 800, cut: true, coloured: true },
    { name: "5001 whole: not coloured", n: 5001, expanded: true, shown: 5001, cut: false, coloured: false },
  ])("$name", ({ n, expanded, shown, cut, coloured }) => {
    const file = parseDiff(addedFile("big.ts", n))?.[0];
    if (file === undefined) throw new Error("no file");
    const form = fileForm(file, expanded);
    expect(form.hunks.reduce((sum, h) => sum + h.changes.length, 0)).toBe(shown);
    expect({ cut: form.cut, coloured: form.coloured, total: form.total }).toEqual({ cut, coloured, total: n });
  });

  it("cuts inside the hunk where the limit falls and drops later hunks", () => {
    const file = parseDiff(MODIFIED)?.[0];
    if (file === undefined) throw new Error("no file");
    const hunks = cutHunks(file.hunks, 3);
    expect(hunks.map((h) => h.changes.map((c) => c.key))).toEqual([["n1-1", "d2", "d3"]]);
  });
});

describe("parseDiff", () => {
  it("reads kinds, numbers and keys, and a deleted line that looks like a header", () => {
    const files = parseDiff(MODIFIED);
    expect(files?.length).toBe(1);
    const [first, second] = files?.[0]?.hunks ?? [];
    expect(first?.content).toBe("@@ -1,4 +1,3 @@ function top()");
    expect(first?.changes.map((c) => [c.kind, c.oldLine, c.newLine, c.content])).toEqual([
      ["normal", 1, 1, "one"],
      ["delete", 2, null, "two"],
      ["delete", 3, null, "- not a header"],
      ["insert", null, 2, "TWO"],
      ["normal", 4, 3, "four"],
    ]);
    expect(second?.changes.map((c) => c.key)).toEqual(["n10-10", "i11", "n11-12"]);
  });

  it.each([
    { name: "added", text: addedFile("new.ts", 2), type: "add", path: "new.ts" },
    {
      name: "deleted",
      text: "diff --git a/old.ts b/old.ts\ndeleted file mode 100644\n--- a/old.ts\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n",
      type: "delete",
      path: "old.ts",
    },
    {
      name: "renamed",
      text: "diff --git a/a.ts b/b.ts\nsimilarity index 90%\nrename from a.ts\nrename to b.ts\n--- a/a.ts\n+++ b/b.ts\n@@ -1 +1 @@\n-x\n+y\n",
      type: "rename",
      path: "b.ts",
    },
    { name: "binary: no hunks", text: "diff --git a/p.png b/p.png\nBinary files a/p.png and b/p.png differ\n", type: "modify", path: "p.png" },
  ])("$name", ({ text, type, path }) => {
    const file = parseDiff(text)?.[0];
    expect(file?.type).toBe(type);
    expect(file && displayPath(file)).toBe(path);
  });

  it.each([
    { name: "prose", text: "just some words\nand more\n" },
    { name: "a hunk cut short", text: "--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n a\n" },
    { name: "empty", text: "" },
  ])("$name is no diff", ({ text }) => {
    expect(parseDiff(text)).toBeNull();
  });

  it("counts changes over hunks", () => {
    const file = parseDiff(MODIFIED)?.[0];
    expect(file && lineCount(file)).toBe(8);
  });
});

describe("leadingColumns", () => {
  it.each([
    { text: "x", columns: 0 },
    { text: "  x", columns: 2 },
    { text: "\t\tx", columns: 8 },
    { text: "  \tx", columns: 4 },
    { text: "\t  x", columns: 6 },
    { text: "    ", columns: 4 },
  ])("$text.length chars → $columns", ({ text, columns }) => {
    expect(leadingColumns(text)).toBe(columns);
  });
});

describe("estimatedHeight", () => {
  it("counts diff lines, not file headers", () => {
    expect(estimatedHeight("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n c\nindex 1\n")).toBe(4 * 20 + 2);
  });
});

describe("selectLine", () => {
  const file = parseDiff(MODIFIED)?.[0];
  const hunks = file?.hunks ?? [];
  const change = (key: string) => {
    const found = hunks.flatMap((h) => h.changes).find((c) => c.key === key);
    if (found === undefined) throw new Error(key);
    return found;
  };
  const one = (key: string) => selectLine("src/a.ts", hunks, change(key), false, null);

  it.each([
    { name: "deleted line: old side", key: "d2", side: "old", line: 2, excerpt: "- two" },
    { name: "added line: new side", key: "i2", side: "new", line: 2, excerpt: "+ TWO" },
    { name: "context line: new side", key: "n4-3", side: "new", line: 3, excerpt: "  four" },
  ])("$name", ({ key, side, line, excerpt }) => {
    expect(one(key)).toEqual({ path: "src/a.ts", side, lineStart: line, lineEnd: line, excerpt, keys: [key], endKey: key });
  });

  it.each<{ name: string; current: Selection; key: string; keys: string[]; start: number; end: number }>([
    { name: "shift extends on the same side", current: one("n1-1"), key: "n4-3", keys: ["n1-1", "i2", "n4-3"], start: 1, end: 3 },
    { name: "shift upwards extends too", current: one("n4-3"), key: "n1-1", keys: ["n1-1", "i2", "n4-3"], start: 1, end: 3 },
    { name: "shift on the other side starts anew", current: one("d2"), key: "i2", keys: ["i2"], start: 2, end: 2 },
    { name: "shift on another file starts anew", current: { ...one("n1-1"), path: "other.ts" }, key: "n4-3", keys: ["n4-3"], start: 3, end: 3 },
  ])("$name", ({ current, key, keys, start, end }) => {
    const next = selectLine("src/a.ts", hunks, change(key), true, current);
    expect({ keys: next.keys, start: next.lineStart, end: next.lineEnd, endKey: next.endKey }).toEqual({ keys, start, end, endKey: keys[keys.length - 1] });
  });

  it("joins the excerpt of an extended selection by lines", () => {
    const next = selectLine("src/a.ts", hunks, change("d3"), true, one("d2"));
    expect(next.excerpt).toBe("- two\n- - not a header");
  });
});
