// Code highlighting of rendered Markdown: one highlighter whose grammars each load as their own
// module the first time a code block of that language needs them. A block whose grammar is still
// loading stays plain and reports a miss, so its renderer can draw it again once the grammar came.
//
//   rehypePlugins: [[highlightCodeBlocks, { maxChars: 30_000, onMiss: () => (missed = true) }]]
//   const stop = subscribeGrammars(() => rerender());

import { createCssVariablesTheme, createHighlighterCoreSync, type HighlighterCore, type LanguageRegistration } from "shiki/core";
import { createJavaScriptRegexEngine } from "shiki/engine/javascript";
import { canonicalLanguage, LANGUAGES } from "./languages";

type GrammarModule = { default: LanguageRegistration[] };

// The grammar module of each language; several languages share one grammar.
const GRAMMARS: Record<string, (() => Promise<GrammarModule>) | null> = {
  arduino: () => import("shiki/langs/cpp.mjs"),
  bash: () => import("shiki/langs/bash.mjs"),
  c: () => import("shiki/langs/c.mjs"),
  cpp: () => import("shiki/langs/cpp.mjs"),
  csharp: () => import("shiki/langs/csharp.mjs"),
  css: () => import("shiki/langs/css.mjs"),
  diff: () => import("shiki/langs/diff.mjs"),
  go: () => import("shiki/langs/go.mjs"),
  graphql: () => import("shiki/langs/graphql.mjs"),
  ini: () => import("shiki/langs/ini.mjs"),
  java: () => import("shiki/langs/java.mjs"),
  javascript: () => import("shiki/langs/javascript.mjs"),
  json: () => import("shiki/langs/json.mjs"),
  kotlin: () => import("shiki/langs/kotlin.mjs"),
  less: () => import("shiki/langs/less.mjs"),
  lua: () => import("shiki/langs/lua.mjs"),
  makefile: () => import("shiki/langs/make.mjs"),
  markdown: () => import("shiki/langs/markdown.mjs"),
  objectivec: () => import("shiki/langs/objective-c.mjs"),
  perl: () => import("shiki/langs/perl.mjs"),
  php: () => import("shiki/langs/php.mjs"),
  "php-template": () => import("shiki/langs/php.mjs"),
  plaintext: null,
  python: () => import("shiki/langs/python.mjs"),
  "python-repl": () => import("shiki/langs/python.mjs"),
  r: () => import("shiki/langs/r.mjs"),
  ruby: () => import("shiki/langs/ruby.mjs"),
  rust: () => import("shiki/langs/rust.mjs"),
  scss: () => import("shiki/langs/scss.mjs"),
  shell: () => import("shiki/langs/shellsession.mjs"),
  sql: () => import("shiki/langs/sql.mjs"),
  swift: () => import("shiki/langs/swift.mjs"),
  typescript: () => import("shiki/langs/typescript.mjs"),
  vbnet: () => import("shiki/langs/vb.mjs"),
  wasm: () => import("shiki/langs/wasm.mjs"),
  xml: () => import("shiki/langs/xml.mjs"),
  yaml: () => import("shiki/langs/yaml.mjs"),
};

// Colours come from the page's theme variables (ui/styles/code.css), so one theme serves both palettes.
const THEME = createCssVariablesTheme({ name: "cx-code", variablePrefix: "--shiki-", fontStyle: true });

let highlighter: HighlighterCore | null = null;
function core(): HighlighterCore {
  // The JavaScript regex engine: the page's content policy leaves WebAssembly out.
  highlighter ??= createHighlighterCoreSync({ themes: [THEME], langs: [], engine: createJavaScriptRegexEngine() });
  return highlighter;
}

/** Canonical language -> the name its grammar registered under (null: no highlighting needed). */
const registered = new Map<string, string | null>([["plaintext", null]]);
const pending = new Map<string, Promise<void>>();
const listeners = new Set<() => void>();
let changes = 0;

/** How many grammars finished loading so far. */
export function grammarChanges(): number {
  return changes;
}

export function subscribeGrammars(listener: () => void): () => void {
  const entry = () => listener();
  listeners.add(entry);
  return () => {
    listeners.delete(entry);
  };
}

export type GrammarState = "unknown" | "ready" | "loading";


function startLoad(language: string): Promise<void> {
  const existing = pending.get(language);
  if (existing !== undefined) return existing;
  const load = GRAMMARS[language];
  if (load == null) return Promise.resolve();
  const promise = load().then(
    (module) => {
      const grammars = module.default;
      core().loadLanguageSync(grammars);
      const name = (grammars[grammars.length - 1] as LanguageRegistration).name;
      registered.set(language, name);
      pending.delete(language);
      changes += 1;
      for (const listener of [...listeners]) listener();
    },
    () => {
      // A failed load is forgotten, so that the next use tries again.
      pending.delete(language);
    },
  );
  pending.set(language, promise);
  return promise;
}

/** Whether the grammar of a language (name or alias) can highlight now; starts its load when not. */
export function ensureGrammar(name: string): GrammarState {
  const language = canonicalLanguage(name);
  if (language === null) return "unknown";
  if (registered.has(language)) return "ready";
  void startLoad(language);
  return "loading";
}

/** Starts loading every grammar; resolves when all loads have settled. */
export async function loadAllGrammars(): Promise<void> {
  await Promise.all(Object.keys(LANGUAGES).filter((l) => !registered.has(l)).map((l) => startLoad(l)));
}

/** The language of a file path when its grammar is ready, else null (starting its load). */
export function languageFor(path: string): string | null {
  const segment = path.replace(/\/+$/, "").split("/").pop()?.toLowerCase() ?? "";
  const dot = segment.lastIndexOf(".");
  const candidates = dot > 0 ? [segment.slice(dot + 1), segment] : [segment];
  for (const candidate of candidates) {
    const language = canonicalLanguage(candidate);
    if (language === null) continue;
    return ensureGrammar(language) === "ready" ? language : null;
  }
  return null;
}

// The step on the rendered tree.

type HastText = { type: "text"; value: string };
export type HastElement = { type: "element"; tagName: string; properties?: Record<string, unknown>; children: HastNode[] };
export type HastNode = HastElement | HastText | { type: string; children?: HastNode[] };
type HastRoot = { type: "root"; children: HastNode[] };

export const isElement = (node: HastNode): node is HastElement => node.type === "element";

function textContent(node: HastNode): string {
  if (node.type === "text") return (node as HastText).value;
  const children = (node as { children?: HastNode[] }).children;
  return children === undefined ? "" : children.map(textContent).join("");
}

function classList(element: HastElement): string[] | null {
  const value = element.properties?.className;
  if (Array.isArray(value)) return value.map(String);
  if (typeof value === "string") return value.split(/\s+/).filter((c) => c !== "");
  return null;
}

/** The highlighted children of a code block's text, or null when the highlighter produced none. */
function highlighted(code: string, language: string): HastNode[] | null {
  const grammar = registered.get(language);
  if (grammar === null || grammar === undefined) return null;
  try {
    const root = core().codeToHast(code, { lang: grammar, theme: THEME.name as string }) as unknown as HastRoot;
    const pre = root.children.find(isElement);
    const inner = pre?.children.find(isElement);
    return inner !== undefined && inner.children.length > 0 ? inner.children : null;
  } catch {
    return null;
  }
}

function highlightBlock(code: HastElement, maxChars: number, onMiss: () => void): void {
  const classes = classList(code);
  if (classes === null) return;
  let language: string | null = null;
  for (const c of classes) {
    if (c.startsWith("language-")) language = c.slice(9);
    else if (c.startsWith("lang-")) language = c.slice(5);
    if (language !== null) break;
  }
  if (classes.includes("no-highlight") || classes.includes("nohighlight")) return;
  const text = textContent(code);
  if (text.length > maxChars) return;
  code.properties = { ...code.properties, className: ["hljs", ...classes.filter((c) => c !== "hljs")] };
  if (language === null) return;
  const state = ensureGrammar(language);
  if (state === "unknown") return;
  if (state === "loading") {
    onMiss();
    return;
  }
  const children = highlighted(text, canonicalLanguage(language) as string);
  if (children !== null) code.children = children;
}

function visit(node: HastNode, maxChars: number, onMiss: () => void): void {
  const children = (node as { children?: HastNode[] }).children;
  if (children === undefined) return;
  for (const child of children) {
    if (!isElement(child)) continue;
    if (child.tagName === "pre") {
      for (const inner of child.children) {
        if (isElement(inner) && inner.tagName === "code") highlightBlock(inner, maxChars, onMiss);
        else visit(inner, maxChars, onMiss);
      }
    } else {
      visit(child, maxChars, onMiss);
    }
  }
}

export type HighlightOptions = { maxChars: number; onMiss?: () => void };

/** The highlighting step as a plugin of the Markdown pipeline. */
export function highlightCodeBlocks(options: HighlightOptions) {
  const onMiss = options.onMiss ?? (() => {});
  return (tree: HastRoot) => {
    visit(tree, options.maxChars, onMiss);
  };
}

export type LineToken = { content: string; color?: string };

/**
 * The tokens of each line of `code` in a language (canonical name) whose grammar is ready; null
 * when it is not, or when tokenizing fails.
 */
export function tokenizeLines(code: string, language: string): LineToken[][] | null {
  const grammar = registered.get(language);
  if (grammar === null || grammar === undefined) return null;
  try {
    return core()
      .codeToTokensBase(code, { lang: grammar, theme: THEME.name as string })
      .map((line) => line.map((token) => (token.color === undefined ? { content: token.content } : { content: token.content, color: token.color })));
  } catch {
    return null;
  }
}
