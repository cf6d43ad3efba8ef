// The Markdown renderer (loaded on first need, kept out of the start bundle): GitHub-flavoured
// Markdown with every URL through the http(s) filter, raw HTML shown as text, code highlighted as
// grammars arrive, rendered trees cached for long-lived texts, and a streaming form that parses
// only the growing end of an answer.

import {
  createContext,
  memo,
  useContext,
  useEffect,
  useMemo,
  useReducer,
  useState,
  type ComponentProps,
  type ReactElement,
  type ReactNode,
} from "react";
import { useLatest } from "../shared/latest";
import renderMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { isNarrow, NARROW_QUERY } from "../bridge/platform";
import { highlightCodeBlocks, subscribeGrammars } from "./highlight";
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

// Elements whose styles carry behaviour.

const InPre = createContext(false);

const block = "my-3";
const components: Components = {
  p: ({ children }) => <p className={block}>{children}</p>,
  ul: ({ children }) => <ul className={`${block} list-disc pl-6 [&>li+li]:mt-1.5`}>{children}</ul>,
  ol: ({ children, start }) => (
    <ol start={start} className={`${block} list-decimal pl-6 [&>li+li]:mt-1.5`}>
      {children}
    </ol>
  ),
  blockquote: ({ children }) => <blockquote className={`${block} border-l-2 border-cx-border pl-3 text-cx-text-2`}>{children}</blockquote>,
  h1: ({ children }) => <h1 className={`${block} text-[17px] font-semibold`}>{children}</h1>,
  h2: ({ children }) => <h2 className={`${block} text-[16px] font-semibold`}>{children}</h2>,
  h3: ({ children }) => <h3 className={`${block} text-[15px] font-semibold`}>{children}</h3>,
  h4: ({ children }) => <h4 className={`${block} text-[14px] font-semibold`}>{children}</h4>,
  h5: ({ children }) => <h5 className={`${block} text-[14px] font-semibold`}>{children}</h5>,
  h6: ({ children }) => <h6 className={`${block} text-[14px] font-semibold`}>{children}</h6>,
  table: ({ children }) => (
    <div className={`${block} overflow-x-auto`}>
      <table className="border-collapse text-[13.5px]">{children}</table>
    </div>
  ),
  th: ({ children, style }) => (
    <th style={style} className="border border-cx-border bg-cx-chip px-2 py-1 text-left font-semibold">
      {children}
    </th>
  ),
  td: ({ children, style }) => (
    <td style={style} className="border border-cx-border px-2 py-1">
      {children}
    </td>
  ),
  pre: ({ children }) => (
    <pre className={`${block} max-h-[384px] overflow-auto rounded-md border border-cx-border px-3 py-2 font-mono text-[12px] leading-5`}>
      <InPre.Provider value={true}>{children}</InPre.Provider>
    </pre>
  ),
  code: function Code({ children, className }: ComponentProps<"code">) {
    const inPre = useContext(InPre);
    if (inPre) return <code className={className}>{children}</code>;
    return <code className="rounded bg-cx-chip px-1 py-px font-mono text-[12.5px]">{children}</code>;
  },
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
    rehypePlugins: [[highlightCodeBlocks, { maxChars: HIGHLIGHT_MAX_CHARS, onMiss: () => (missed = true) }]],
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
      <pre className={`${block} max-h-[384px] overflow-auto rounded-md border border-cx-border px-3 py-2 font-mono text-[12px] leading-5`}>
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
