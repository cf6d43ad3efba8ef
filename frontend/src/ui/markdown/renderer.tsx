// The Markdown renderer (loaded on first need, kept out of the start bundle): GitHub-flavoured
// Markdown with every URL through the http(s) filter, raw HTML shown as text, code highlighted as
// grammars arrive, rendered trees cached for long-lived texts, and a streaming form that parses
// only the growing end of an answer.

import { memo, useEffect, useMemo, useReducer, useState, type ReactElement, type ReactNode } from "react";
import { useLatest } from "../../shared/latest";
import renderMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { isNarrow, NARROW_QUERY } from "../../platform/bridge/platform";
import { highlightCodeBlocks, isElement, subscribeGrammars, type HastElement, type HastNode } from "./highlight";
import { ImageView } from "./ImageView";
import { SafeLink } from "./SafeLink";
import { boundMarkdown, remarkDepthLimit } from "./bounds";
import { splitStreaming, type StreamSplit } from "./split";
import { isWebUrl, webUrlOrEmpty } from "./urls";

const HIGHLIGHT_MAX_CHARS = 30_000;
const RAW_FENCE_AFTER = 6000;

// The cache of rendered trees, by exact text, oldest first.
const TREE_ENTRIES = 300;
const NARROW_BUDGET = 1_000_000;
const WIDE_BUDGET = 5_000_000;
const trees = new Map<string, ReactElement>();
let cachedChars = 0;

// Asked on every row that leaves the transcript: one media query list, not a new one per ask.
let narrowSource: unknown = null;
let narrowList: MediaQueryList | null = null;
function narrowNow(): boolean {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return isNarrow();
  if (narrowSource !== window.matchMedia) {
    narrowSource = window.matchMedia;
    narrowList = window.matchMedia(NARROW_QUERY);
  }
  return narrowList?.matches === true;
}

const budget = () => (narrowNow() ? NARROW_BUDGET : WIDE_BUDGET);

function dropOldestWhile(over: () => boolean): void {
  while (trees.size > 0 && over()) {
    const oldest = trees.keys().next().value as string;
    trees.delete(oldest);
    cachedChars -= oldest.length;
  }
}

export function cacheTree(text: string, tree: ReactElement): void {
  const limit = budget();
  if (text.length > limit / 4) return;
  if (trees.delete(text)) cachedChars -= text.length;
  trees.set(text, tree);
  cachedChars += text.length;
  dropOldestWhile(() => trees.size > TREE_ENTRIES || cachedChars > limit);
}

export function cachedTree(text: string): ReactElement | undefined {
  return trees.get(text);
}

if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") dropOldestWhile(() => cachedChars > NARROW_BUDGET);
  });
}

// Elements take their classes on the rendered tree rather than from a component each: a long
// answer makes thousands of elements, and a component per element doubles the work of drawing it.
// Only links and images keep components, for the behaviour behind them.

type HastParent = { children: HastNode[] };

const block = "my-3";
const PRE = `${block} max-h-[384px] overflow-auto rounded-md border border-cx-border px-3 py-2 font-mono text-[12px] leading-5`;
const INLINE_CODE = "rounded bg-cx-chip px-1 py-px font-mono text-[12.5px]";
const LIST = "list-disc pl-6 [&>li+li]:mt-1.5";
const ORDERED = "list-decimal pl-6 [&>li+li]:mt-1.5";
// Elements that show only their class (and the attributes named here) whatever the parser gave them.
const CLASSES: Readonly<Record<string, { className: string; keep?: readonly string[] }>> = {
  p: { className: block },
  ul: { className: `${block} ${LIST}` },
  ol: { className: `${block} ${ORDERED}`, keep: ["start"] },
  blockquote: { className: `${block} border-l-2 border-cx-border pl-3 text-cx-text-2` },
  h1: { className: `${block} text-[17px] font-semibold` },
  h2: { className: `${block} text-[16px] font-semibold` },
  h3: { className: `${block} text-[15px] font-semibold` },
  h4: { className: `${block} text-[14px] font-semibold` },
  h5: { className: `${block} text-[14px] font-semibold` },
  h6: { className: `${block} text-[14px] font-semibold` },
  table: { className: "border-collapse text-[13.5px]" },
  // The alignment becomes the cell's style when the tree is turned into elements.
  th: { className: "border border-cx-border bg-cx-chip px-2 py-1 text-left font-semibold", keep: ["align"] },
  td: { className: "border border-cx-border px-2 py-1", keep: ["align"] },
  pre: { className: PRE },
};

function classed(element: HastElement, className: string, keep: readonly string[] = []): void {
  const properties: Record<string, unknown> = {};
  for (const name of keep) if (element.properties?.[name] !== undefined) properties[name] = element.properties[name];
  properties.className = className;
  element.properties = properties;
}

function styleChildren(parent: HastParent, inPre: boolean): void {
  const children = parent.children;
  for (let i = 0; i < children.length; i++) {
    const child = children[i] as HastNode;
    if (!isElement(child)) continue;
    const tag = child.tagName;
    if (tag === "code") {
      // Code in a block keeps the highlighter's classes; inline code has a look of its own.
      const className = child.properties?.className;
      if (inPre) child.properties = className === undefined ? {} : { className };
      else classed(child, INLINE_CODE);
    } else {
      const style = CLASSES[tag];
      if (style !== undefined) classed(child, style.className, style.keep);
      // A wide table scrolls in a box of its own.
      if (tag === "table") children[i] = { type: "element", tagName: "div", properties: { className: `${block} overflow-x-auto` }, children: [child] };
    }
    styleChildren(child, inPre || tag === "pre");
  }
}

/** The step on the rendered tree that gives elements their classes; it runs after highlighting. */
function styleElements() {
  return (tree: HastParent) => styleChildren(tree, false);
}

const components: Components = {
  a: ({ href, children }) => <SafeLink href={href}>{children}</SafeLink>,
  img: ({ src, alt }) => {
    const text = typeof alt === "string" ? alt : "";
    if (!isWebUrl(src)) return <>{text}</>;
    return <ImageView src={src} alt={text} caption={text || undefined} className="max-h-[288px] rounded-md border border-cx-border" />;
  },
};

const urlTransform = (url: string) => webUrlOrEmpty(url);

/** Renders one text; `missed` tells whether a code block waited for its grammar. */
export function renderTree(text: string): { tree: ReactElement; missed: boolean } {
  let missed = false;
  const { markdown, rest } = boundMarkdown(text);
  const parsed = renderMarkdown({
    children: markdown,
    remarkPlugins: [remarkGfm, remarkDepthLimit],
    rehypePlugins: [[highlightCodeBlocks, { maxChars: HIGHLIGHT_MAX_CHARS, onMiss: () => (missed = true) }], styleElements],
    components,
    urlTransform,
  });
  const tree =
    rest === "" ? (
      parsed
    ) : (
      <>
        {parsed}
        <p className="whitespace-pre-wrap">{rest}</p>
      </>
    );
  return { tree, missed };
}

/**
 * Renders a text ahead of its first drawing, into the cache, so that drawing it later only creates
 * its elements. A text whose code waits for a grammar is left for the drawing to render.
 */
export function prepareTree(text: string): void {
  if (trees.has(text)) return;
  const { tree, missed } = renderTree(text);
  if (!missed) cacheTree(text, tree);
}

const wrapper = "min-w-0 break-words [&>:first-child]:mt-0 [&>:last-child]:mb-0";

function MarkdownInner({ text }: { text: string }): ReactNode {
  const [grammarTick, rerender] = useReducer((n: number) => n + 1, 0);
  const rendered = useMemo(() => {
    // A grammar that arrived (grammarTick) is a reason to render the same text again.
    void grammarTick;
    const cached = cachedTree(text);
    return cached !== undefined ? { tree: cached, missed: false } : renderTree(text);
  }, [text, grammarTick]);

  useEffect(() => (rendered.missed ? subscribeGrammars(rerender) : undefined), [rendered]);

  // On unmount (the row left the list), a tree rendered without misses is kept for next time.
  const last = useLatest({ text, rendered });
  useEffect(
    () => () => {
      const { text: lastText, rendered: lastRendered } = last.current;
      if (!lastRendered.missed) cacheTree(lastText, lastRendered.tree);
    },
    [last],
  );
  return rendered.tree;
}

/** One Markdown text. */
export const Markdown = memo(function Markdown({ text }: { text: string }) {
  return (
    <div className={wrapper}>
      <MarkdownInner text={text} />
    </div>
  );
});

const Chunk = memo(MarkdownInner);

/** A text that grows while the agent writes: finished chunks are parsed once, only the tail again. */
export const StreamingMarkdown = memo(function StreamingMarkdown({ text }: { text: string }) {
  // The last split is the start of the next one: finished chunks are not looked at again.
  const [held, setHeld] = useState<{ text: string; split: StreamSplit } | null>(null);
  const split = held !== null && held.text === text ? held.split : splitStreaming(text, held?.split ?? null);
  if (held === null || held.text !== text) setHeld({ text, split });
  const fence = split.openFence;
  let tail: ReactNode;
  if (fence !== null && text.length - fence.bodyStart > RAW_FENCE_AFTER) {
    // A long open code block is drawn as it is until its fence closes: no parsing, no highlighting.
    const body = text.slice(fence.bodyStart);
    const language = fence.info.trim().split(/\s+/)[0] ?? "";
    tail = (
      <pre className={PRE}>
        <code className={language === "" ? undefined : `language-${language}`}>{body.endsWith("\n") ? body : `${body}\n`}</code>
      </pre>
    );
  } else {
    tail = <Chunk text={split.tail} />;
  }
  return (
    <div className={wrapper}>
      {split.chunks.map((chunk, i) => (
        <Chunk key={i} text={chunk} />
      ))}
      {tail}
    </div>
  );
});
