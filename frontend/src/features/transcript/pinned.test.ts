import { describe, expect, it } from "vitest";
import { pinnedAt, type Span } from "./pinned";

// Rows 0..9, 100 px each from 0; the bubble of a row ends 20 px above the next row.
const bubble = (drawn: readonly number[]) => (index: number): Span | null =>
  drawn.includes(index) ? { top: index * 100, bottom: index * 100 + 80 } : null;
const ALL = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9];

describe("pinnedAt", () => {
  it.each([
    { name: "near the top nothing is pinned", offset: 50, tracked: [0, 4], first: 0, drawn: ALL, want: null },
    { name: "no requests", offset: 500, tracked: [], first: 0, drawn: ALL, want: null },
    { name: "a request wholly above the line is pinned", offset: 500, tracked: [1, 8], first: 0, drawn: ALL, want: 0 },
    { name: "the line crossing a bubble pins nothing", offset: 376, tracked: [1, 4], first: 0, drawn: ALL, want: null },
    { name: "the line just past a bubble's end pins it", offset: 456, tracked: [1, 4], first: 0, drawn: ALL, want: 1 },
    { name: "the line exactly on a bubble's end pins it", offset: 456, tracked: [4], first: 0, drawn: ALL, want: 0 },
    { name: "a request under the line is not pinned yet", offset: 200, tracked: [1, 4], first: 0, drawn: ALL, want: 0 },
    { name: "a request above the drawn rows is pinned by its place", offset: 700, tracked: [1, 3], first: 5, drawn: [5, 6, 7, 8, 9], want: 1 },
    { name: "a drawn request past the line takes over", offset: 700, tracked: [1, 5], first: 5, drawn: [5, 6, 7, 8, 9], want: 1 },
    { name: "the first request in range under the line leaves the one above", offset: 400, tracked: [1, 6], first: 3, drawn: [3, 4, 5, 6, 7], want: 0 },
    { name: "a request not drawn ends the search", offset: 800, tracked: [2, 6, 7], first: 5, drawn: [5], want: 0 },
  ])("$name", ({ offset, tracked, first, drawn, want }) => {
    expect(pinnedAt({ offset, from: 96, line: 24, tracked, first, bubble: bubble(drawn) })).toBe(want);
  });
});
