import { describe, expect, it } from "vitest";
import { mentionToken, type Mention, type SlackReference } from "./mentions";
import { linkPlace, replacePastedLink } from "./pastedLinks";

const URL = "https://acme.slack.com/archives/C01/p1712345678901234";
const reference: SlackReference = {
  type: "slack_reference",
  url: URL,
  channel: "#dev",
  title: "Deploy is red",
  text: "t",
  message_count: 2,
  fetched_at_ms: 1,
};
const TOKEN = mentionToken(reference);
const fileMention = (start: number, path: string): Mention => ({
  start,
  end: start + path.length + 1,
  token: `@${path}`,
  hostId: "local",
  reference: { type: "file_reference", workspace_path: "/w", path },
});

describe("replacing a pasted link", () => {
  it.each([
    {
      name: "at the paste position",
      text: `see ${URL}`,
      from: 4,
      selection: [4 + URL.length, 4 + URL.length],
      out: `see ${TOKEN}`,
      tokenAt: 4,
      selectionOut: [4 + TOKEN.length, 4 + TOKEN.length],
    },
    {
      name: "a space in front when glued to a word",
      text: `see${URL} now`,
      from: 3,
      selection: [0, 0],
      out: `see ${TOKEN} now`,
      tokenAt: 4,
      selectionOut: [0, 0],
    },
    {
      name: "moved by typing in front: found at its first occurrence",
      text: `well, ${URL}`,
      from: 0,
      selection: [6 + URL.length, 6 + URL.length],
      out: `well, ${TOKEN}`,
      tokenAt: 6,
      selectionOut: [6 + TOKEN.length, 6 + TOKEN.length],
    },
    {
      name: "the caret inside the link goes to the token's end",
      text: URL,
      from: 0,
      selection: [5, 5],
      out: TOKEN,
      tokenAt: 0,
      selectionOut: [TOKEN.length, TOKEN.length],
    },
  ])("$name", ({ text, from, selection, out, tokenAt, selectionOut }) => {
    const replaced = replacePastedLink(text, [], { url: URL, from }, reference, "local", selection as [number, number]);
    expect(replaced?.text).toBe(out);
    expect(replaced?.selection).toEqual(selectionOut);
    expect(replaced?.mentions).toEqual([{ start: tokenAt, end: tokenAt + TOKEN.length, token: TOKEN, hostId: "local", reference }]);
  });

  it("keeps the mentions before the link and moves the ones after it", () => {
    const text = `@a.ts ${URL} @b.ts`;
    const before = fileMention(0, "a.ts");
    const after = fileMention(7 + URL.length, "b.ts");
    const replaced = replacePastedLink(text, [before, after], { url: URL, from: 6 }, reference, "h", [0, 0]);
    expect(replaced?.text).toBe(`@a.ts ${TOKEN} @b.ts`);
    const shift = TOKEN.length - URL.length;
    expect(replaced?.mentions.map((m) => [m.start, m.token])).toEqual([
      [0, "@a.ts"],
      [6, TOKEN],
      [after.start + shift, "@b.ts"],
    ]);
  });

  it.each([
    { name: "the link was deleted", text: "see nothing", mentions: [] },
    { name: "the link is covered by a mention", text: `@${URL}`, mentions: [fileMention(0, URL)] },
  ])("does nothing when $name", ({ text, mentions }) => {
    expect(linkPlace(text, mentions, URL, 0)).toBeNull();
    expect(replacePastedLink(text, mentions, { url: URL, from: 0 }, reference, "local", [0, 0])).toBeNull();
  });
});
