import { describe, expect, it } from "vitest";
import { parseHistory, pushView, stepBack, viewsEqual, withoutTerminals, type View, type ViewHistory } from "./views";

const chat = (sessionId: string, hostId = "local"): View => ({ kind: "chat", hostId, sessionId });
const NEW: View = { kind: "new" };

describe("pushing views", () => {
  it("keeps at most 50 entries, the oldest dropped first", () => {
    let history: ViewHistory = { stack: [NEW], index: 0 };
    for (let i = 0; i < 60; i++) history = pushView(history, chat(`s${i}`));
    expect(history.stack).toHaveLength(50);
    expect(history.index).toBe(49);
    expect(history.stack[0]).toEqual(chat("s10"));
    expect(history.stack[49]).toEqual(chat("s59"));
  });

  it("the current view again changes nothing", () => {
    const history: ViewHistory = { stack: [NEW, chat("a")], index: 1 };
    expect(pushView(history, chat("a"))).toBe(history);
  });

  it("going elsewhere after going back drops the forward entries", () => {
    const history = stepBack({ stack: [NEW, chat("a"), chat("b")], index: 2 });
    expect(pushView(history, { kind: "options" })).toEqual({ stack: [NEW, chat("a"), { kind: "options" }], index: 2 });
  });
});

describe("viewsEqual", () => {
  const preset = { hostId: "local", workspacePath: "/w", vozozor: "claude" };
  it.each<[string, View, View, boolean]>([
    ["chats of the same host and session", chat("a"), chat("a"), true],
    ["chats of another host", chat("a"), chat("a", "p2p:x"), false],
    ["new chats with the same preset", { kind: "new", preset }, { kind: "new", preset: { ...preset } }, true],
    ["a preset and none", { kind: "new", preset }, NEW, false],
    ["options, whatever else", { kind: "options" }, { kind: "options" }, true],
    ["different kinds", { kind: "account" }, { kind: "options" }, false],
    ["terminals in other folders", { kind: "terminal", hostId: "local", cwd: "/a" }, { kind: "terminal", hostId: "local" }, false],
    [
      "worktrees with deep links differing in the branch",
      { kind: "utility", which: "worktrees", deepLink: { hostId: "local", repoPath: "/r", branch: "x" } },
      { kind: "utility", which: "worktrees", deepLink: { hostId: "local", repoPath: "/r" } },
      false,
    ],
  ])("%s", (_, a, b, equal) => {
    expect(viewsEqual(a, b)).toBe(equal);
  });
});

describe("closing terminals", () => {
  it("drops terminal views and collapses the neighbours that meet", () => {
    const history: ViewHistory = { stack: [chat("A"), { kind: "terminal", hostId: "local" }, chat("A"), NEW], index: 2 };
    expect(withoutTerminals(history)).toEqual({ stack: [chat("A"), NEW], index: 0 });
  });

  it("leaves the initial history when only terminals were open", () => {
    expect(withoutTerminals({ stack: [{ kind: "terminal", hostId: "local" }], index: 0 })).toEqual({ stack: [NEW], index: 0 });
  });
});

describe("loading the stored history", () => {
  const rows: Array<{ name: string; stored: unknown; history: ViewHistory }> = [
    {
      name: "a chat without a session is dropped, the index follows",
      stored: { stack: [{ kind: "chat", hostId: "local" }, { kind: "options" }], index: 1 },
      history: { stack: [{ kind: "options" }], index: 0 },
    },
    {
      name: "the legacy machines screen and a terminal with an empty folder",
      stored: { stack: [{ kind: "gateways" }, { kind: "terminal", hostId: "local", cwd: "" }], index: 5 },
      history: { stack: [NEW, { kind: "terminal", hostId: "local" }], index: 1 },
    },
    {
      name: "the setup wizard is never restored",
      stored: { stack: [NEW, { kind: "utility", which: "onboarding" }], index: 1 },
      history: { stack: [NEW], index: 0 },
    },
    {
      name: "a deep link loses its worktree path and keeps a branch",
      stored: {
        stack: [{ kind: "utility", which: "worktrees", hostId: "", deepLink: { hostId: "local", repoPath: "/r", branch: "b", worktreePath: "/t" } }],
        index: 0,
      },
      history: { stack: [{ kind: "utility", which: "worktrees", deepLink: { hostId: "local", repoPath: "/r", branch: "b" } }], index: 0 },
    },
    {
      name: "a deep link without a repository is dropped from the view",
      stored: { stack: [{ kind: "utility", which: "archived", hostId: "local", deepLink: { hostId: "local" } }], index: 0 },
      history: { stack: [{ kind: "utility", which: "archived", hostId: "local" }], index: 0 },
    },
    {
      name: "a half preset becomes a plain new chat",
      stored: { stack: [{ kind: "new", preset: { hostId: "local", workspacePath: "", vozozor: "x" } }], index: 0 },
      history: { stack: [NEW], index: 0 },
    },
    {
      name: "a preset with an empty agent is kept",
      stored: { stack: [{ kind: "new", preset: { hostId: "local", workspacePath: "/w", vozozor: "" } }], index: 0 },
      history: { stack: [{ kind: "new", preset: { hostId: "local", workspacePath: "/w", vozozor: "" } }], index: 0 },
    },
    {
      name: "unknown kinds and non-objects are dropped",
      stored: { stack: ["chat", null, { kind: "settings" }, chat("a")], index: 0 },
      history: { stack: [chat("a")], index: 0 },
    },
    { name: "nothing survives", stored: { stack: [{ kind: "chat" }], index: 0 }, history: { stack: [NEW], index: 0 } },
    { name: "a stack that is not a list", stored: { stack: {}, index: 0 }, history: { stack: [NEW], index: 0 } },
    { name: "an index that is not a number", stored: { stack: [chat("a")], index: "0" }, history: { stack: [NEW], index: 0 } },
    { name: "not an object", stored: [chat("a")], history: { stack: [NEW], index: 0 } },
  ];
  it.each(rows)("$name", ({ stored, history }) => {
    expect(parseHistory(JSON.stringify(stored))).toEqual(history);
  });

  it.each([null, "", "{"])("unreadable text %j gives the initial history", (text) => {
    expect(parseHistory(text)).toEqual({ stack: [NEW], index: 0 });
  });
});
