import { describe, expect, it } from "vitest";
import { splitStreaming } from "./split";

describe("splitStreaming", () => {
  const cases: Array<{ name: string; text: string; chunks: string[]; tail: string; fence?: string | null }> = [
    { name: "one paragraph", text: "hello\nworld", chunks: [], tail: "hello\nworld" },
    { name: "paragraphs split after blank lines", text: "a\n\nb\n\n\nc", chunks: ["a\n\n", "b\n\n\n"], tail: "c" },
    { name: "a list that continues after a blank line is not split", text: "- a\n\n- b\n\n* c\n\n+ d", chunks: [], tail: "- a\n\n- b\n\n* c\n\n+ d" },
    { name: "numbered items and indented continuations", text: "1. a\n\n2) b\n\n   more\n\n\tcode", chunks: [], tail: "1. a\n\n2) b\n\n   more\n\n\tcode" },
    { name: "a bullet glued to its text is a paragraph", text: "a\n\n-b", chunks: ["a\n\n"], tail: "-b" },
    { name: "quotes continue", text: "> a\n\n> b", chunks: [], tail: "> a\n\n> b" },
    { name: "never inside a closed fence", text: "```\na\n\nb\n```\n\nafter", chunks: ["```\na\n\nb\n```\n\n"], tail: "after" },
    { name: "an open fence after a blank line is the tail", text: "intro\n\n```ts\nconst a = 1;\n\nmore", chunks: ["intro\n\n"], tail: "```ts\nconst a = 1;\n\nmore", fence: "ts" },
    { name: "an indented open fence is not treated as one", text: "intro\n\n  ```\ncode", chunks: [], tail: "intro\n\n  ```\ncode", fence: null },
    { name: "tilde fences; a shorter run does not close", text: "x\n\n~~~~\na\n~~~\n\nb", chunks: ["x\n\n"], tail: "~~~~\na\n~~~\n\nb", fence: "" },
    { name: "a backtick fence with a backtick in its info is not a fence", text: "x\n\n```a`b\n\ny", chunks: ["x\n\n", "```a`b\n\n"], tail: "y", fence: null },
    { name: "no split from an HTML block on", text: "a\n\nb\n\n<div>\n\nc", chunks: ["a\n\n"], tail: "b\n\n<div>\n\nc" },
    { name: "no split at all with a link reference definition", text: "a [x]\n\n[x]: https://example.com\n\nb", chunks: [], tail: "a [x]\n\n[x]: https://example.com\n\nb" },
  ];
  for (const row of cases) {
    it(row.name, () => {
      const split = splitStreaming(row.text);
      expect([...split.chunks]).toEqual(row.chunks);
      expect(split.tail).toBe(row.tail);
      expect(split.chunks.join("") + split.tail).toBe(row.text);
      if (row.fence !== undefined) expect(split.openFence?.info ?? null).toBe(row.fence);
    });
  }

  it("the open fence's body starts after its line", () => {
    const text = "p\n\n```py\nprint(1)\n";
    const split = splitStreaming(text);
    expect(text.slice(split.openFence?.bodyStart ?? -1)).toBe("print(1)\n");
  });

  it("growing inside an open fence keeps the chunks and grows only the tail", () => {
    const first = splitStreaming("p\n\nq\n\n```js\nlet a");
    const second = splitStreaming("p\n\nq\n\n```js\nlet a = 1\n\nlet b", first);
    expect(second.chunks).toBe(first.chunks);
    expect(second.tail).toBe("```js\nlet a = 1\n\nlet b");
    const closed = splitStreaming("p\n\nq\n\n```js\nlet a = 1\n```\n\nafter", second);
    expect([...closed.chunks]).toEqual(["p\n\n", "q\n\n", "```js\nlet a = 1\n```\n\n"]);
    expect(closed.openFence).toBeNull();
  });

  it("keeps the same chunk list while only the last paragraph grows", () => {
    const first = splitStreaming("a\n\nb");
    const second = splitStreaming("a\n\nbc", first);
    expect(second.chunks).toBe(first.chunks);
    expect(splitStreaming("a\n\nbc", second)).toBe(second);
  });

  it("a fence line still being written is not reused", () => {
    const first = splitStreaming("p\n\n```ty");
    const second = splitStreaming("p\n\n```typescript\nx", first);
    expect(second.openFence?.info).toBe("typescript");
  });

  // Texts whose growth takes back a split point or adds what forbids splitting, fed a few
  // characters at a time: every step must equal a split of the whole text from scratch.
  const growing: Array<{ name: string; text: string }> = [
    { name: "paragraphs", text: "one\n\ntwo words\n\n\nthree\n\nfour" },
    { name: "a point taken back by a numbered item", text: "a\n\n12) b\n\nc" },
    { name: "a point taken back by a bullet", text: "a\n\n-\n\nb\n\n- c" },
    { name: "a fence that opens and closes", text: "a\n\n```ts\nx\n\ny\n```\n\nafter\n\nend" },
    { name: "an HTML block later on", text: "a\n\nb\n\n<div>\n\nc\n\nd" },
    { name: "a link definition later on", text: "a [x]\n\nb\n\n[x]: https://example.com\n\nc" },
    { name: "lists and quotes", text: "intro\n\n- a\n\n- b\n\n> q\n\n> r\n\nout" },
  ];
  it.each(growing)("growing by a few characters equals a fresh split: $name", ({ text }) => {
    for (const step of [1, 2, 3, 5]) {
      let split: ReturnType<typeof splitStreaming> | null = null;
      for (let end = step; end < text.length + step; end += step) {
        const now = text.slice(0, Math.min(end, text.length));
        split = splitStreaming(now, split);
        const fresh = splitStreaming(now);
        expect({ chunks: [...split.chunks], tail: split.tail, fence: split.openFence }, `${JSON.stringify(now)} by ${step}`).toEqual({
          chunks: [...fresh.chunks],
          tail: fresh.tail,
          fence: fresh.openFence,
        });
      }
    }
  });
});
