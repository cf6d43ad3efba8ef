// The code languages the page highlights: canonical names with their aliases, matched in lower case.

export const LANGUAGES: Record<string, readonly string[]> = {
  arduino: ["ino"],
  bash: ["sh", "zsh"],
  c: ["h"],
  cpp: ["cc", "c++", "h++", "hpp", "hh", "hxx", "cxx"],
  csharp: ["cs", "c#"],
  css: [],
  diff: ["patch"],
  go: ["golang"],
  graphql: ["gql"],
  ini: ["toml"],
  java: ["jsp"],
  javascript: ["js", "jsx", "mjs", "cjs"],
  json: ["jsonc", "json5"],
  kotlin: ["kt", "kts"],
  less: [],
  lua: ["pluto"],
  makefile: ["mk", "mak", "make"],
  markdown: ["md", "mkdown", "mkd"],
  objectivec: ["mm", "objc", "obj-c", "obj-c++", "objective-c++"],
  perl: ["pl", "pm"],
  php: [],
  "php-template": [],
  plaintext: ["text", "txt"],
  python: ["py", "gyp", "ipython"],
  "python-repl": ["pycon"],
  r: [],
  ruby: ["rb", "gemspec", "podspec", "thor", "irb"],
  rust: ["rs"],
  scss: [],
  shell: ["console", "shellsession"],
  sql: [],
  swift: [],
  typescript: ["ts", "tsx", "mts", "cts"],
  vbnet: ["vb"],
  wasm: [],
  xml: ["html", "xhtml", "rss", "atom", "xjb", "xsd", "xsl", "plist", "wsf", "svg"],
  yaml: ["yml"],
};

const lookup = new Map<string, string>();
for (const [name, aliases] of Object.entries(LANGUAGES)) {
  lookup.set(name, name);
  for (const alias of aliases) lookup.set(alias, name);
}

/** The canonical language of a name or alias, or null when the page does not know it. */
export function canonicalLanguage(name: string): string | null {
  return lookup.get(name.toLowerCase()) ?? null;
}
