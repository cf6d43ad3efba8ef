import { describe, expect, it } from "vitest";
import { clampIndex, counterText, createMatcher, occurrences, stepIndex } from "./find";
import { occurrenceRange } from "./highlight";

describe("occurrences", () => {
  it.each([
    { name: "two equal letters in a run of four", text: "aaaa", query: "aa", expect: [[0, 2], [2, 4]] },
    { name: "case does not matter", text: "Fix FIX fix", query: "fix", expect: [[0, 3], [4, 7], [8, 11]] },
    { name: "nothing for an empty query", text: "abc", query: "", expect: [] },
    // "İ" lower-cases to two characters; the match still covers whole characters of the text.
    { name: "a text whose lower case is longer", text: "xİstanbul", query: "stan", expect: [[2, 6]] },
    { name: "a match on the widened character", text: "aİb", query: "i̇", expect: [[1, 2]] },
  ])("$name", ({ text, query, expect: want }) => {
    expect(occurrences(text, query).map((r) => [r.start, r.end])).toEqual(want);
  });
});

describe("the match list", () => {
  type B = { key: string; text: string };
  const blocks: B[] = [
    { key: "a", text: "nothing here" },
    { key: "b", text: "deploy and deploy" },
    { key: "c", text: "Deploy" },
  ];

  it("lists every occurrence of every block in order", () => {
    const match = createMatcher<B>((b) => b.key, (b) => b.text);
    expect(match(blocks, "  DEPLOY ")).toEqual([
      { blockKey: "b", occurrence: 0 },
      { blockKey: "b", occurrence: 1 },
      { blockKey: "c", occurrence: 0 },
    ]);
    expect(match(blocks, "   ")).toEqual([]);
  });

  it("counts a block once per query, and afresh for a new query", () => {
    let reads = 0;
    const match = createMatcher<B>(
      (b) => b.key,
      (b) => {
        reads++;
        return b.text;
      },
    );
    match(blocks, "deploy");
    match(blocks, "Deploy ");
    expect(reads).toBe(3);
    match(blocks, "here");
    expect(reads).toBe(6);
  });
});

describe("stepping", () => {
  it.each([
    { index: 2, count: 3, step: 1 as const, next: 0 },
    { index: 0, count: 3, step: -1 as const, next: 2 },
    { index: 1, count: 3, step: 1 as const, next: 2 },
    { index: 0, count: 0, step: 1 as const, next: 0 },
  ])("$index of $count by $step", ({ index, count, step, next }) => {
    expect(stepIndex(index, count, step)).toBe(next);
  });

  it("the counter reads from 1 and clamps", () => {
    expect(counterText(0, 0)).toBe("0 of 0");
    expect(counterText(7, 3)).toBe("3 of 3");
    expect(clampIndex(-1, 0)).toBe(0);
  });
});

describe("the range in a drawn row", () => {
  it("spans text nodes and takes the last occurrence when the row shows fewer", () => {
    const row = document.createElement("div");
    row.innerHTML = "<p>find <b>th</b>is</p><p>and this</p>";
    const second = occurrenceRange(row, "this", 1);
    expect(second?.toString()).toBe("this");
    expect(second?.startContainer.textContent).toBe("and this");
    const split = occurrenceRange(row, "this", 0);
    expect(split?.startContainer.textContent).toBe("th");
    expect(split?.endContainer.textContent).toBe("is");
    expect(occurrenceRange(row, "this", 9)?.startContainer.textContent).toBe("and this");
    expect(occurrenceRange(row, "absent", 0)).toBeNull();
  });
});
