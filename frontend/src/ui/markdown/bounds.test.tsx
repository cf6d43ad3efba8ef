import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { boundMarkdown, MAX_LINES, MAX_NESTING } from "./bounds";
import { Markdown } from "./renderer";

describe("boundMarkdown", () => {
  it.each([
    ["shallow quotes stay", "> > a", "> > a"],
    ["quote markers past the limit are escaped", ">".repeat(MAX_NESTING + 3), `${">".repeat(MAX_NESTING)}\\>>>`],
    ["spaced quote markers", "> ".repeat(MAX_NESTING + 1) + "x", `${"> ".repeat(MAX_NESTING)}\\> x`],
    ["list markers past the limit", "- ".repeat(MAX_NESTING + 1) + "x", `${"- ".repeat(MAX_NESTING)}\\- x`],
    ["ordered markers escape their dot", "1. ".repeat(MAX_NESTING + 1) + "x", `${"1. ".repeat(MAX_NESTING)}1\\. x`],
    ["a plain line is left alone", "a > b - c", "a > b - c"],
  ])("%s", (_name, text, markdown) => {
    expect(boundMarkdown(text)).toEqual({ markdown, rest: "" });
  });

  it("parses the first lines and leaves the rest as text", () => {
    const text = Array.from({ length: MAX_LINES + 2 }, (_, i) => `line ${i}`).join("\n");
    const { markdown, rest } = boundMarkdown(text);
    expect(markdown.split("\n")).toHaveLength(MAX_LINES);
    expect(rest).toBe(`line ${MAX_LINES}\nline ${MAX_LINES + 1}`);
  });
});

describe("Markdown with hostile nesting", () => {
  it.each([
    ["5,000 quote markers", ">".repeat(5000)],
    ["20,000 quote markers", ">".repeat(20_000)],
    ["deep lists", Array.from({ length: 300 }, (_, i) => `${"  ".repeat(i)}- item ${i}`).join("\n")],
    ["deep emphasis in links", "[".repeat(1000) + "*a*" + "](x)".repeat(1000)],
    ["deep inline emphasis", "*_".repeat(1000) + "x" + "_*".repeat(1000)],
  ])(
    "%s draws, with the deep part as text",
    (_name, text) => {
      const view = render(<Markdown text={text} />);
      expect(view.container.textContent?.length ?? 0).toBeGreaterThan(0);
      view.unmount();
    },
    60_000,
  );

  it("keeps code fences as they are", () => {
    const code = `${" ".repeat(100)}deep`;
    expect(boundMarkdown(`\`\`\`\n${code}\n\`\`\``).markdown).toBe(`\`\`\`\n${code}\n\`\`\``);
    expect(boundMarkdown(code).markdown).toBe(`${" ".repeat(64)}deep`);
  });

  it("shows quote markers past the limit as text inside the deepest quote", () => {
    const view = render(<Markdown text={">".repeat(MAX_NESTING + 4)} />);
    expect(view.container.querySelectorAll("blockquote")).toHaveLength(MAX_NESTING);
    expect(view.container.textContent?.trim()).toBe(">>>>");
  });
});
