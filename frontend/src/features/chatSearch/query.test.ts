import { describe, expect, it } from "vitest";
import { filterChats, findChats, parseChatQuery, toggleFilterToken, type SearchItem } from "./query";

describe("parseChatQuery", () => {
  it.each([
    ["status:Unread foo", ["unread"], "foo"],
    ["unread foo", ["unread"], "foo"],
    ["status:waiting", [], "status:waiting"],
    ["  running   fix  RUNNING attention ", ["running", "attention"], "fix"],
    ["Fix   Login", [], "Fix Login"],
    ["", [], ""],
  ])("%j", (text, filters, textQuery) => {
    expect(parseChatQuery(text)).toEqual({ filters, textQuery });
  });
});

describe("toggleFilterToken", () => {
  it.each([
    ["fix", "unread", true, "fix status:unread"],
    ["fix unread status:UNREAD", "unread", false, "fix"],
    ["unread fix", "unread", true, "fix status:unread"],
    ["running  fix", "attention", true, "running fix status:attention"],
  ] as const)("%j, %s on=%s", (text, filter, on, result) => {
    expect(toggleFilterToken(text, filter, on)).toBe(result);
  });
});

type Row = { id: string; hostUp: boolean; state: string; pendingApprovals: number; unread: boolean };
const item = (id: string, title: string, project: string, lastActivityMs: number, fields: Partial<Row> = {}): SearchItem<Row> => ({
  row: { id, hostUp: true, state: "idle", pendingApprovals: 0, unread: false, ...fields },
  title,
  project,
  lastActivityMs,
});

describe("findChats", () => {
  const items = [item("fix", "Fix login", "web", 1), item("docs", "Write docs", "api", 3), item("cafe", "Café menu", "site", 2)];

  it("with blank text lists the most recent first, without highlights", () => {
    expect(findChats(items, "  ").map((h) => [h.row.id, h.titlePositions, h.projectPositions])).toEqual([
      ["docs", [], []],
      ["cafe", [], []],
      ["fix", [], []],
    ]);
  });

  it("matches each word in the title or the project, split into the two", () => {
    expect(findChats(items, "fix web")).toEqual([{ row: items[0]?.row, titlePositions: [0, 1, 2], projectPositions: [0, 1, 2] }]);
  });

  it("ignores case and diacritics", () => {
    expect(findChats(items, "CAFE").map((h) => h.row.id)).toEqual(["cafe"]);
  });

  it("orders equal scores by the most recent activity, and keeps to 20", () => {
    const same = Array.from({ length: 25 }, (_, i) => item(`c${i}`, "Deploy", "ops", i));
    const hits = findChats(same, "deploy");
    expect(hits).toHaveLength(20);
    expect(hits.slice(0, 3).map((h) => h.row.id)).toEqual(["c24", "c23", "c22"]);
  });

  it("finds nothing that does not match", () => {
    expect(findChats(items, "zzzz")).toEqual([]);
  });
});

describe("filterChats", () => {
  const items = [
    item("running", "A", "p", 1, { state: "running" }),
    item("running-down", "B", "p", 2, { state: "running", hostUp: false }),
    item("waiting", "C", "p", 3, { pendingApprovals: 1 }),
    item("idle-unread", "D", "p", 4, { unread: true }),
    item("running-unread", "E", "p", 5, { state: "running", unread: true }),
    item("plain", "F", "p", 6),
  ];
  it.each([
    ["status:running", ["running-unread", "running"]],
    ["attention", ["idle-unread", "waiting"]],
    ["unread", ["running-unread", "idle-unread"]],
    ["unread attention", ["running-unread", "idle-unread", "waiting"]],
  ])("%s", (text, ids) => {
    expect(filterChats(items, text).hits.map((h) => h.row.id)).toEqual(ids);
  });
});
