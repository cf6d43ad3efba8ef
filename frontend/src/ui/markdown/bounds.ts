// Bounds on the Markdown that is parsed and drawn. The parser's work grows with the square of the
// nesting of quotes and lists, and drawing recurses once per level, so an answer of a few
// thousand ">" would stop the window. Quotes and lists nest at most MAX_NESTING deep: markers past
// that are escaped and read as text. Any tree deeper than MAX_TREE_DEPTH (emphasis in links in
// lists…) is cut there, its content kept as plain text. Past MAX_LINES lines the rest of the text
// is shown as it is, unparsed.

export const MAX_NESTING = 16;
export const MAX_TREE_DEPTH = 48;
export const MAX_LINES = 5000;
// Lists also nest by indentation: outside code fences, indentation past this many columns is cut.
const MAX_INDENT = MAX_NESTING * 4;
const FENCE = /^[ \t>]*(?:[-*+]\s+|\d{1,9}[.)]\s+)*(```|~~~)/;

const LIST_MARKER = /^(?:[-*+]|\d{1,9}[.)])(?=[ \t]|$)/;

/** One line with its quote and list markers past `MAX_NESTING` escaped. */
function boundLine(line: string): string {
  let depth = 0;
  let at = 0;
  for (;;) {
    let spaces = 0;
    while (spaces < 3 && line[at + spaces] === " ") spaces += 1;
    const start = at + spaces;
    if (line[start] === ">") {
      if (depth === MAX_NESTING) return `${line.slice(0, start)}\\${line.slice(start)}`;
      depth += 1;
      at = start + 1;
      if (line[at] === " " || line[at] === "\t") at += 1;
      continue;
    }
    const marker = LIST_MARKER.exec(line.slice(start, start + 11));
    if (marker !== null) {
      const punct = start + marker[0].length - 1;
      if (depth === MAX_NESTING) return `${line.slice(0, punct)}\\${line.slice(punct)}`;
      depth += 1;
      at = start + marker[0].length;
      while (line[at] === " " || line[at] === "\t") at += 1;
      continue;
    }
    return line;
  }
}

export type Bounded = { markdown: string; rest: string };

/** The part of `text` that is parsed as Markdown, and what follows it as plain text. */
export function boundMarkdown(text: string): Bounded {
  let cut = -1;
  let lines = 0;
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) {
    lines += 1;
    if (lines === MAX_LINES) {
      cut = i;
      break;
    }
  }
  const head = cut < 0 ? text : text.slice(0, cut);
  const rest = cut < 0 ? "" : text.slice(cut + 1);
  let changed = false;
  let fence: string | null = null;
  const out = head.split("\n").map((line) => {
    const opens = FENCE.exec(line)?.[1];
    if (opens !== undefined) fence = fence === null ? opens : fence === opens ? null : fence;
    else if (fence !== null) return line;
    let bounded = boundLine(line);
    const indent = /^[ \t]*/.exec(bounded)?.[0].length ?? 0;
    if (indent > MAX_INDENT) bounded = bounded.slice(indent - MAX_INDENT);
    if (bounded !== line) changed = true;
    return bounded;
  });
  return { markdown: changed ? out.join("\n") : head, rest };
}

type Node = { type: string; value?: unknown; children?: Node[] };

function plainText(node: Node): string {
  let out = "";
  const stack: Node[] = [node];
  while (stack.length > 0) {
    const next = stack.pop() as Node;
    if (typeof next.value === "string") out += next.value;
    if (Array.isArray(next.children)) for (let i = next.children.length - 1; i >= 0; i--) stack.push(next.children[i] as Node);
  }
  return out;
}

/** A remark plugin: nodes at `MAX_TREE_DEPTH` keep only their text. Walks without recursion. */
export function remarkDepthLimit() {
  return (tree: Node) => {
    const stack: Array<[Node, number]> = [[tree, 0]];
    while (stack.length > 0) {
      const [node, depth] = stack.pop() as [Node, number];
      if (!Array.isArray(node.children)) continue;
      if (depth >= MAX_TREE_DEPTH) {
        node.children = [{ type: "text", value: plainText(node) }];
        continue;
      }
      for (const child of node.children) stack.push([child, depth + 1]);
    }
  };
}
