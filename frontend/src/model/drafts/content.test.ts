import { describe, expect, it } from "vitest";
import type { Mention } from "../mentions/mentions";
import {
  applyCommand,
  buildContent,
  composerLabels,
  deleteToken,
  enterAction,
  freshHistory,
  matchCommands,
  mentionsThrough,
  mergeText,
  pushHistory,
  slashQuery,
  undoStep,
  UNDO_LIMIT,
  type ComposerModeInput,
} from "./content";

const fileMention = (start: number, path: string): Mention => ({
  start,
  end: start + path.length + 1,
  token: `@${path}`,
  hostId: "local",
  reference: { type: "file_reference", workspace_path: "/w", path },
});

const issueMention = (start: number): Mention => ({
  start,
  end: start + 3,
  token: "#12",
  hostId: "local",
  reference: { type: "issue_reference", provider: "github", key: "#12", url: "u", title: "", text: "t", fetched_at_ms: 1 },
});

describe("the Enter key", () => {
  // Every combination the text area can see, with both settings.
  it.each([
    { keys: "Enter", shift: false, mod: false, composing: false, on: "send", off: "newline" },
    { keys: "Shift+Enter", shift: true, mod: false, composing: false, on: "newline", off: "newline" },
    { keys: "Mod+Enter", shift: false, mod: true, composing: false, on: "newline", off: "send" },
    { keys: "Mod+Shift+Enter", shift: true, mod: true, composing: false, on: "newline", off: "newline" },
    { keys: "Enter while composing", shift: false, mod: false, composing: true, on: null, off: null },
    { keys: "Mod+Enter while composing", shift: false, mod: true, composing: true, on: null, off: null },
  ])("$keys", ({ shift, mod, composing, on, off }) => {
    const key = { key: "Enter", shiftKey: shift, mod, composing };
    expect(enterAction(key, true)).toBe(on);
    expect(enterAction(key, false)).toBe(off);
  });

  it("leaves other keys alone", () => {
    expect(enterAction({ key: "a", shiftKey: false, mod: false, composing: false }, true)).toBeNull();
  });
});

describe("the text merge", () => {
  const m = fileMention(0, "a.ts");
  it.each([
    { name: "two texts get a newline between", first: "refused", second: "typed", text: "refused\ntyped", shift: 8 },
    { name: "no newline when the first ends with one", first: "refused\n", second: "typed", text: "refused\ntyped", shift: 8 },
    { name: "no newline when the second starts with one", first: "refused", second: "\ntyped", text: "refused\ntyped", shift: 7 },
    { name: "an empty first text", first: "", second: "typed", text: "typed", shift: 0 },
    { name: "an empty second text", first: "refused", second: "", text: "refused", shift: 7 },
  ])("$name", ({ first, second, text, shift }) => {
    const firstMention = issueMention(0);
    const second_ = { text: second, mentions: second === "" ? [] : [m] };
    const out = mergeText({ text: first, mentions: first === "" ? [] : [firstMention] }, second_);
    expect(out.text).toBe(text);
    if (second !== "") {
      const moved = out.mentions.at(-1);
      expect(moved?.start).toBe(m.start + shift);
      expect(moved?.end).toBe(m.end + shift);
    }
    if (first !== "") expect(out.mentions[0]).toBe(firstMention);
  });
});

describe("content blocks", () => {
  const target: Mention = {
    start: 0,
    end: 6,
    token: "@Coder",
    hostId: "local",
    reference: { type: "agent_target", agent_id: "c", display_name: "Coder", machine: null, machine_name: null },
  };

  it("puts images first, then the trimmed text, then references; targets route and are not sent", () => {
    const text = "@Coder look at @a.ts ";
    const blocks = buildContent([{ media_type: "image/png", base64: "AA==" }], text, [target, fileMention(15, "a.ts")]);
    expect(blocks).toEqual([
      { type: "image", media_type: "image/png", base64: "AA==" },
      { type: "text", text: "@Coder look at @a.ts" },
      { type: "file_reference", workspace_path: "/w", path: "a.ts" },
    ]);
  });

  it("an empty draft with one image is one image block", () => {
    expect(buildContent([{ media_type: "image/jpeg", base64: "BB==" }], "   ", [])).toEqual([
      { type: "image", media_type: "image/jpeg", base64: "BB==" },
    ]);
  });
});

describe("modes and labels", () => {
  const base: ComposerModeInput = { running: false, canSteer: false, commandsBetweenTurns: false, commands: [{ name: "review" }], text: "", destination: null };
  it.each([
    { name: "idle", input: {}, hint: "Send", placeholder: "Reply to Coder…" },
    { name: "steering", input: { running: true, canSteer: true }, hint: "Steer", placeholder: "Steer Coder…" },
    { name: "queueing", input: { running: true }, hint: "Queue for the next turn", placeholder: "Queue a message…" },
    {
      name: "a command held for the turn's end keeps the steering placeholder",
      input: { running: true, canSteer: true, commandsBetweenTurns: true, text: "  /review now" },
      hint: "Runs when the turn ends",
      placeholder: "Steer Coder…",
    },
    { name: "an unknown command is an ordinary steer", input: { running: true, canSteer: true, commandsBetweenTurns: true, text: "/nope" }, hint: "Steer", placeholder: "Steer Coder…" },
    {
      name: "a destination wins",
      input: { running: true, canSteer: true, destination: { title: "Docs chat" } },
      hint: "Send to Docs chat",
      placeholder: "Message Docs chat…",
    },
  ])("$name", ({ input, hint, placeholder }) => {
    expect(composerLabels({ ...base, ...input }, { agentName: "Coder" })).toEqual({ hint, placeholder });
  });

  it("names the agent generically when it is unknown", () => {
    expect(composerLabels(base, {}).placeholder).toBe("Reply to the agent…");
  });
});

describe("slash commands", () => {
  const commands = [{ name: "compact" }, { name: "review-pr" }, { name: "Preview" }, { name: "init" }];

  it.each([
    { text: "/re", caret: 3, expect: { query: "re", end: 3 } },
    { text: "/review more", caret: 2, expect: { query: "review", end: 7 } },
    { text: "/", caret: 1, expect: { query: "", end: 1 } },
    { text: " /re", caret: 4, expect: null },
    { text: "/re view", caret: 8, expect: null },
  ])("query of “$text” at $caret", ({ text, caret, expect: want }) => {
    expect(slashQuery(text, caret)).toEqual(want);
  });

  it("matches by prefix first, then by containment, ignoring case", () => {
    expect(matchCommands(commands, "rev").map((c) => c.name)).toEqual(["review-pr", "Preview"]);
    expect(matchCommands(commands, "").map((c) => c.name)).toEqual(["compact", "review-pr", "Preview", "init"]);
  });

  it("choosing replaces the command word and drops leading blanks of the rest", () => {
    expect(applyCommand("/re   the diff", 3, "review-pr")).toEqual({ text: "/review-pr the diff", caret: 11 });
  });
});

describe("undo history", () => {
  const entry = (text: string, caret = text.length) => ({ text, mentions: [], selectionStart: caret, selectionEnd: caret });

  it("remembers where the caret was before each edit and drops the redo branch on a new edit", () => {
    let h = freshHistory(entry("ab", 1));
    h = pushHistory(h, entry("abc"), [2, 2]);
    expect(h.entries[0]?.selectionStart).toBe(2);
    const back = undoStep(h, -1);
    expect(back?.entry.text).toBe("ab");
    h = pushHistory(back!.history, entry("abX"));
    expect(h.entries.map((e) => e.text)).toEqual(["ab", "abX"]);
    expect(undoStep(h, 1)).toBeNull();
  });

  it("keeps at most the limit, dropping the oldest", () => {
    let h = freshHistory(entry("0"));
    for (let i = 1; i <= UNDO_LIMIT + 5; i++) h = pushHistory(h, entry(String(i)));
    expect(h.entries).toHaveLength(UNDO_LIMIT);
    expect(h.entries[0]?.text).toBe("6");
    expect(h.index).toBe(UNDO_LIMIT - 1);
  });
});

describe("deleting a token as a whole", () => {
  const text = "see #12 and @a.ts";
  const mentions = [issueMention(4), fileMention(12, "a.ts")];

  it.each([
    { name: "Backspace after an issue token", caret: 7, key: "Backspace" as const, text: "see  and @a.ts", caret2: 4 },
    { name: "Delete before an issue token", caret: 4, key: "Delete" as const, text: "see  and @a.ts", caret2: 4 },
    { name: "Backspace after a file token is ordinary", caret: 17, key: "Backspace" as const, text: null, caret2: 0 },
    { name: "Backspace inside the token is ordinary", caret: 6, key: "Backspace" as const, text: null, caret2: 0 },
  ])("$name", (row) => {
    const out = deleteToken(text, mentions, row.caret, row.key);
    if (row.text === null) {
      expect(out).toBeNull();
      return;
    }
    expect(out?.text).toBe(row.text);
    expect(out?.caret).toBe(row.caret2);
    // The file mention after it moved with the text.
    const file = out?.mentions.find((m) => m.reference.type === "file_reference");
    expect(out?.text.slice(file?.start, file?.end)).toBe("@a.ts");
  });
});

describe("mentions carried through edits", () => {
  const file = (start: number, path: string): Mention => ({ start, end: start + path.length + 1, token: `@${path}`, hostId: "local", reference: { type: "file_reference", workspace_path: "/w", path } });
  it("choosing a destination takes its query and the leading blanks out and moves the mentions after them", () => {
    const text = "  @Do see @a.ts";
    const without = "  " + text.slice(5);
    expect(mentionsThrough([text, without, without.trimStart()], [file(10, "a.ts")]).map((m) => [m.start, m.end])).toEqual([[4, 9]]);
  });
  it("drops a mention the edit cut into", () => {
    expect(mentionsThrough(["@a.ts x", "@a x"], [file(0, "a.ts")])).toEqual([]);
  });
});
