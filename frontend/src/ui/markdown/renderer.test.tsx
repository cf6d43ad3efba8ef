import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shell } from "../../test/shellDouble";

let renderer: typeof import("./renderer");
let page: typeof import("./index");
let highlight: typeof import("./highlight");
let settings: typeof import("../../platform/storage/settings");

beforeEach(async () => {
  vi.resetModules();
  renderer = await import("./renderer");
  page = await import("./index");
  highlight = await import("./highlight");
  settings = await import("../../platform/storage/settings");
  shell().handle("plugin:opener|open_url", () => null);
});
afterEach(() => {
  vi.doUnmock("./renderer");
});

describe("Markdown", () => {
  it("shows raw HTML as text, never as elements", () => {
    const { container } = render(<renderer.Markdown text={'Hi <b>bold</b> <img src=x onerror="alert(1)">\n\n<script>alert(2)</script>'} />);
    expect(container.querySelector("b, img, script")).toBeNull();
    expect(container.textContent).toContain("<b>bold</b>");
    expect(container.textContent).toContain("<script>alert(2)</script>");
  });

  it.each([
    ["file:///etc/passwd"],
    ["mailto:me@example.com"],
    ["javascript:alert(1)"],
    ["/relative"],
  ])("a link to %s is plain text with the tooltip", (href) => {
    const { container } = render(<renderer.Markdown text={`[here](${href})`} />);
    expect(container.querySelector("a")).toBeNull();
    expect(screen.getByText("here").getAttribute("title")).toBe("Not an http(s) link \u2014 rendered as text");
  });

  it("a web link opens in the system browser, not in the page", () => {
    render(<renderer.Markdown text="[docs](https://example.com/docs) and https://example.com/bare" />);
    const link = screen.getByRole("link", { name: "docs" });
    expect(link.getAttribute("rel")).toBe("noopener noreferrer");
    const click = fireEvent.click(link);
    expect(click).toBe(false);
    expect(shell().callsOf("plugin:opener|open_url")).toEqual([{ url: "https://example.com/docs" }]);
    expect(screen.getByRole("link", { name: "https://example.com/bare" })).toBeTruthy();
  });

  it("a data: image shows its alt text", () => {
    const { container } = render(<renderer.Markdown text="![a chart](data:image/png;base64,AAAA)" />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toBe("a chart");
  });

  it("a remote image waits behind Load image; a second copy of it then shows at once", () => {
    const text = "![logo](https://example.com/logo.png)";
    const first = render(<renderer.Markdown text={text} />);
    expect(first.container.querySelector("img")).toBeNull();
    const button = screen.getByRole("button", { name: /logo · example\.com\s*Load image/ });
    expect(button.getAttribute("title")).toBe("https://example.com/logo.png");
    fireEvent.click(button);
    expect(first.container.querySelector("img")?.getAttribute("src")).toBe("https://example.com/logo.png");
    first.unmount();
    const second = render(<renderer.Markdown text={"other text " + text} />);
    expect(second.container.querySelector("img")).not.toBeNull();
  });

  it("remote images load at once when the setting allows them", () => {
    settings.settingsStore.getState().update({ loadRemoteImages: true });
    const { container } = render(<renderer.Markdown text="![x](https://example.com/x.png)" />);
    expect(container.querySelector("img")).not.toBeNull();
    settings.settingsStore.getState().update({ loadRemoteImages: false });
  });

  it("GitHub extensions: tables, task lists, strikethrough", () => {
    const { container } = render(<renderer.Markdown text={"| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\n~~gone~~"} />);
    expect(container.querySelectorAll("td")).toHaveLength(2);
    expect(container.querySelector("input[type=checkbox]")).not.toBeNull();
    expect(container.querySelector("del")?.textContent).toBe("gone");
  });
});

describe("code highlighting", () => {
  it("a block whose grammar is still loading renders plain, then highlighted; its tree is cached only then", async () => {
    const text = "```TS\nconst answer: number = 42;\n```";
    const view = render(<renderer.Markdown text={text} />);
    const code = () => view.container.querySelector("pre code") as HTMLElement;
    expect(code().className).toBe("hljs language-TS");
    expect(code().querySelector("span")).toBeNull();
    await waitFor(() => expect(code().querySelector("span[style]")).not.toBeNull(), { timeout: 5000 });
    expect(code().textContent).toBe("const answer: number = 42;\n");
    expect(highlight.ensureGrammar("typescript")).toBe("ready");
    view.unmount();
    expect(renderer.cachedTree(text)).toBeDefined();
  });

  it("a tree rendered with a miss is not cached", () => {
    const text = "```rust\nfn main() {}\n```";
    const view = render(<renderer.Markdown text={text} />);
    view.unmount();
    expect(renderer.cachedTree(text)).toBeUndefined();
  });

  it.each([
    { name: "a text without code", text: "Some *text* and a [link](https://example.com).", kept: true },
    { name: "a block whose grammar is loading", text: "```go\nfunc main() {}\n```", kept: false },
  ])("rendered ahead: $name", async ({ text, kept }) => {
    // Nothing to do before the renderer has arrived.
    expect(page.markdownToPrepare(text)).toBe(false);
    page.prepareMarkdown(text);
    expect(renderer.cachedTree(text)).toBeUndefined();
    await page.loadRenderer();
    expect(page.markdownToPrepare(text)).toBe(true);
    page.prepareMarkdown(text);
    expect(page.markdownToPrepare(text)).toBe(!kept);
    // The drawing gives the same elements as a fresh rendering.
    const drawn = render(<page.MarkdownText text={text} />);
    const fresh = render(renderer.renderTree(text).tree);
    expect(drawn.container.firstElementChild?.innerHTML).toBe(fresh.container.innerHTML);
  });

  it.each([
    ["an unknown language", "```klingon\nQapla'\n```", "hljs language-klingon"],
    ["nohighlight as a language", "```nohighlight\nx\n```", "hljs language-nohighlight"],
    ["no language at all", "```\nplain\n```", ""],
  ])("%s renders plain without errors", (_name, text, className) => {
    const { container } = render(<renderer.Markdown text={text} />);
    const code = container.querySelector("pre code") as HTMLElement;
    expect(code.className).toBe(className);
    expect(code.querySelector("span")).toBeNull();
  });

  it.each([
    { name: "a no-highlight class", classes: ["language-ts", "no-highlight"], code: "x", max: 100, out: ["language-ts", "no-highlight"] },
    { name: "a block over the size limit", classes: ["language-ts"], code: "x".repeat(101), max: 100, out: ["language-ts"] },
  ])("$name leaves the block as it was", ({ classes, code, max, out }) => {
    const element = { type: "element", tagName: "code", properties: { className: classes }, children: [{ type: "text", value: code }] };
    const tree = { type: "root", children: [{ type: "element", tagName: "pre", children: [element] }] };
    highlight.highlightCodeBlocks({ maxChars: max })(tree as never);
    expect(element.properties.className).toEqual(out);
  });

  it("languageFor: extension, then the whole name, only once the grammar is ready", async () => {
    expect(highlight.languageFor("src/app/Main.PY")).toBeNull();
    expect(highlight.languageFor("build/Makefile")).toBeNull();
    expect(highlight.languageFor("notes/.hidden")).toBeNull();
    await highlight.loadAllGrammars();
    expect(highlight.languageFor("src/app/Main.PY")).toBe("python");
    expect(highlight.languageFor("build/Makefile/")).toBe("makefile");
    expect(highlight.languageFor("a/b.hpp")).toBe("cpp");
    expect(highlight.languageFor("a/b.unknown")).toBeNull();
  }, 30_000);
});

describe("streaming", () => {
  it("a long open code block is shown as it is, without parsing, until it closes", () => {
    const body = "x <b>y</b>\n".repeat(700);
    const { container, rerender } = render(<renderer.StreamingMarkdown text={`Intro\n\n\`\`\`html extra\n${body}`} />);
    const code = container.querySelector("pre code") as HTMLElement;
    expect(code.className).toBe("language-html");
    expect(code.textContent).toBe(body);
    rerender(<renderer.StreamingMarkdown text={`Intro\n\n\`\`\`html extra\n${body}\`\`\`\n\nDone`} />);
    expect(container.querySelector("pre code")?.className).toBe("hljs language-html");
    expect(container.textContent?.endsWith("Done")).toBe(true);
  });

  it("finished chunks keep their elements while the tail grows", () => {
    const { container, rerender } = render(<renderer.StreamingMarkdown text={"First paragraph.\n\nSecond"} />);
    const first = container.querySelector("p");
    rerender(<renderer.StreamingMarkdown text={"First paragraph.\n\nSecond, growing"} />);
    expect(container.querySelector("p")).toBe(first);
    expect(container.querySelectorAll("p")[1]?.textContent).toBe("Second, growing");
  });
});

describe("MarkdownText", () => {
  it("shows plain text until the renderer arrives", async () => {
    const { container } = render(<page.MarkdownText text={"**bold**\nline"} />);
    expect(container.querySelector("p")?.textContent).toBe("**bold**\nline");
    await waitFor(() => expect(container.querySelector("strong")?.textContent).toBe("bold"));
  });

  it("stays readable when the renderer fails to load, and the next need tries again", async () => {
    vi.resetModules();
    vi.doMock("./renderer", () => {
      throw new Error("chunk missing");
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const failing = await import("./index");
    const first = render(<failing.MarkdownText text="*still* readable" />);
    await waitFor(() => expect(warn).toHaveBeenCalledWith("markdown renderer failed to load", expect.anything()));
    expect(first.container.textContent).toBe("*still* readable");
    vi.doUnmock("./renderer");
    await act(async () => {
      await failing.loadRenderer();
    });
    const second = render(<failing.MarkdownText text="*now* rendered" />);
    expect(second.container.querySelector("em")?.textContent).toBe("now");
  });
});
