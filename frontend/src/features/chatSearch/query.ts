// What the chat search finds: status filters typed as words, then a fuzzy match of each chat's
// title and project name. The page orders every result itself; the palette only renders them.

import Fuse, { type Expression, type FuseResult } from "fuse.js";

export type ChatFilter = "running" | "attention" | "unread";
export const FILTERS: readonly ChatFilter[] = ["running", "attention", "unread"];

export type ParsedQuery = { filters: ChatFilter[]; textQuery: string };

function filterOf(word: string): ChatFilter | undefined {
  const bare = word.toLowerCase().replace(/^status:/, "");
  return (FILTERS as readonly string[]).includes(bare) ? (bare as ChatFilter) : undefined;
}

export function parseChatQuery(text: string): ParsedQuery {
  const filters: ChatFilter[] = [];
  const words: string[] = [];
  for (const word of text.trim().split(/\s+/)) {
    if (word === "") continue;
    const filter = filterOf(word);
    if (filter === undefined) words.push(word);
    else if (!filters.includes(filter)) filters.push(filter);
  }
  return { filters, textQuery: words.join(" ") };
}

/** The text with every word of that filter removed, and "status:<filter>" appended when `on`. */
export function toggleFilterToken(text: string, filter: ChatFilter, on: boolean): string {
  const words = text
    .trim()
    .split(/\s+/)
    .filter((w) => w !== "" && filterOf(w) !== filter);
  if (on) words.push(`status:${filter}`);
  return words.join(" ");
}

export type FilterableRow = { hostUp: boolean; state: string; pendingApprovals: number; unread: boolean };

export function passesFilter(row: FilterableRow, filter: ChatFilter): boolean {
  switch (filter) {
    case "running":
      return row.hostUp && row.state === "running";
    case "attention":
      return row.state === "requires_action" || row.pendingApprovals > 0 || (row.state === "idle" && row.unread);
    case "unread":
      return row.unread;
  }
}

/** An item the finder matches: `title` and `project` joined by one space. */
export type SearchItem<T> = { row: T; title: string; project: string; lastActivityMs: number };
export type SearchHit<T> = { row: T; titlePositions: number[]; projectPositions: number[] };

export const SEARCH_LIMIT = 20;

type Indexed<T> = SearchItem<T> & { text: string };

function positionsOf(result: FuseResult<Indexed<unknown>>): number[] {
  const out = new Set<number>();
  for (const match of result.matches ?? []) {
    for (const [from, to] of match.indices) for (let i = from; i <= to; i++) out.add(i);
  }
  return [...out].sort((a, b) => a - b);
}

/** The items that match `text`, best first (at most 20); with blank text the most recent ones. */
export function findChats<T>(items: readonly SearchItem<T>[], text: string): SearchHit<T>[] {
  const query = text.trim();
  if (query === "") {
    return [...items]
      .sort((a, b) => b.lastActivityMs - a.lastActivityMs)
      .slice(0, SEARCH_LIMIT)
      .map((item) => ({ row: item.row, titlePositions: [], projectPositions: [] }));
  }
  const indexed: Indexed<T>[] = items.map((item) => ({ ...item, text: `${item.title} ${item.project}` }));
  const fuse = new Fuse(indexed, {
    keys: ["text"],
    includeScore: true,
    includeMatches: true,
    ignoreDiacritics: true,
    ignoreLocation: true,
    shouldSort: false,
  });
  // Each word is matched on its own, and all of them must match.
  const words = query.split(/\s+/);
  const expression: string | Expression = words.length === 1 ? query : { $and: words.map((w) => ({ text: w })) };
  const ranked = fuse.search(expression).map((result) => {
    const positions = positionsOf(result as FuseResult<Indexed<unknown>>);
    return { result, positions, start: positions[0] ?? 0 };
  });
  ranked.sort(
    (a, b) =>
      (a.result.score ?? 0) - (b.result.score ?? 0) ||
      b.result.item.lastActivityMs - a.result.item.lastActivityMs ||
      a.start - b.start ||
      a.result.item.text.length - b.result.item.text.length,
  );
  return ranked.slice(0, SEARCH_LIMIT).map(({ result, positions }) => {
    const split = result.item.title.length;
    return {
      row: result.item.row,
      titlePositions: positions.filter((p) => p < split),
      projectPositions: positions.filter((p) => p > split).map((p) => p - split - 1),
    };
  });
}

export function filterChats<T extends FilterableRow>(
  items: readonly SearchItem<T>[],
  text: string,
): ParsedQuery & { hits: SearchHit<T>[] } {
  const parsed = parseChatQuery(text);
  const passing =
    parsed.filters.length === 0 ? items : items.filter((item) => parsed.filters.some((f) => passesFilter(item.row, f)));
  return { ...parsed, hits: findChats(passing, parsed.textQuery) };
}
