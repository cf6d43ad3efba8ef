// Agent text on the page: Markdown and streaming Markdown drawn by a renderer that loads on first
// need (plain text with its line breaks until it has arrived), the link rule, the image view, and
// the preload that fetches the renderer and the grammars while the page is idle.
//
//   <MarkdownText text={answer} />
//   <StreamingMarkdownText text={growingAnswer} />

import { useEffect, useSyncExternalStore } from "react";
import { isNarrow } from "../../platform/bridge/platform";

type RendererModule = typeof import("./renderer");

let renderer: RendererModule | null = null;
let loading: Promise<RendererModule> | null = null;
const waiting = new Set<() => void>();

/** Loads the renderer module once; a failure is forgotten so that the next need tries again. */
export function loadRenderer(): Promise<RendererModule> {
  loading ??= import("./renderer").then(
    (module) => {
      renderer = module;
      for (const wake of [...waiting]) wake();
      return module;
    },
    (error: unknown) => {
      loading = null;
      console.warn("markdown renderer failed to load", error);
      throw error;
    },
  );
  return loading;
}

function subscribe(wake: () => void): () => void {
  waiting.add(wake);
  return () => {
    waiting.delete(wake);
  };
}

function useRenderer(): RendererModule | null {
  const module = useSyncExternalStore(subscribe, () => renderer, () => renderer);
  useEffect(() => {
    if (module === null) loadRenderer().catch(() => {});
  }, [module]);
  return module;
}

function PlainText({ text }: { text: string }) {
  return <p className="whitespace-pre-wrap break-words">{text}</p>;
}

export function MarkdownText({ text }: { text: string }) {
  const module = useRenderer();
  return module === null ? <PlainText text={text} /> : <module.Markdown text={text} />;
}

export function StreamingMarkdownText({ text }: { text: string }) {
  const module = useRenderer();
  return module === null ? <PlainText text={text} /> : <module.StreamingMarkdown text={text} />;
}

/**
 * Whether drawing `text` now would render its Markdown (the renderer is there and holds no tree for
 * it yet): the text can then be prepared with `prepareMarkdown` a frame ahead of its drawing.
 */
export function markdownToPrepare(text: string): boolean {
  return renderer !== null && renderer.cachedTree(text) === undefined;
}

/**
 * Renders a text's Markdown ahead of its drawing (nothing when the renderer has not arrived yet).
 * A text that fails is left to its drawing, whose row shows the failure.
 */
export function prepareMarkdown(text: string): void {
  try {
    renderer?.prepareTree(text);
  } catch {
    // Drawn (and reported) by its row.
  }
}

const IDLE_FALLBACK_MS = 1000;
const GRAMMARS_AFTER_MS = 3000;
let preloadStarted = false;

/**
 * At page start: loads the renderer when the browser is idle and, on screens that are not narrow,
 * every grammar a little later. Failures are ignored; the first real need loads again.
 */
export function startMarkdownPreload(): void {
  if (preloadStarted || typeof window === "undefined") return;
  preloadStarted = true;
  const run = () => {
    loadRenderer().then(
      () => {
        if (isNarrow()) return;
        setTimeout(() => {
          import("./highlight").then((m) => m.loadAllGrammars()).catch(() => {});
        }, GRAMMARS_AFTER_MS);
      },
      () => {},
    );
  };
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(run);
  else setTimeout(run, IDLE_FALLBACK_MS);
}

export { ImageView, ImageViewerContext, type OpenImage } from "./ImageView";
export { NOT_A_LINK, SafeLink } from "./SafeLink";
export { isWebUrl, webUrlOrEmpty } from "./urls";
