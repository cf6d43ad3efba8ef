import { describe, expect, it } from "vitest";
import { rowRefs, type RowNode } from "./rowRefs";

const node = (name: string) => ({ id: name }) as unknown as RowNode;

describe("rowRefs", () => {
  it("gives one callback per key, which hands the key and the node on", () => {
    const seen: Array<[string, RowNode | null]> = [];
    const refs = rowRefs((key, n) => seen.push([key, n]));
    const a = refs.refFor("a");
    expect(refs.refFor("a")).toBe(a);
    expect(refs.refFor("b")).not.toBe(a);
    const el = node("a");
    a(el);
    a(null);
    refs.refFor("b")(node("b"));
    expect(seen).toEqual([
      ["a", el],
      ["a", null],
      ["b", node("b")],
    ]);
  });

  it("keeps the callbacks of the rows still drawn and makes new ones for rows drawn again", () => {
    const refs = rowRefs(() => {});
    const a = refs.refFor("a");
    const b = refs.refFor("b");
    refs.refFor("c");
    refs.keepOnly(new Set(["b", "c", "d"]));
    expect(refs.size).toBe(2);
    expect(refs.refFor("b")).toBe(b);
    expect(refs.refFor("a")).not.toBe(a);
  });

  it.each([
    { rows: 10_000, window: 25, step: 5 },
    { rows: 3_000, window: 60, step: 60 },
    { rows: 500, window: 500, step: 1 },
  ])("stays as small as the drawn range while $rows rows scroll past ($window drawn, $step a frame)", ({ rows, window, step }) => {
    const refs = rowRefs(() => {});
    let largest = 0;
    for (let first = 0; first + window <= rows; first += step) {
      const drawn = new Set<string>();
      for (let i = first; i < first + window; i++) {
        drawn.add(`r${i}`);
        refs.refFor(`r${i}`);
      }
      refs.keepOnly(drawn);
      largest = Math.max(largest, refs.size);
    }
    expect(largest).toBe(window);
  });
});
