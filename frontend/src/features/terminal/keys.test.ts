import { describe, expect, it } from "vitest";
import { barKeyBytes, controlForm, KEY_BAR, translateTyped } from "./keys";

const key = (name: string) => {
  const found = KEY_BAR.find((k) => k.key === name);
  if (!found) throw new Error(`no key ${name}`);
  return found;
};

describe("controlForm", () => {
  it.each([
    ["a", "\x01"],
    ["c", "\x03"],
    ["C", "\x03"],
    ["z", "\x1a"],
    ["Z", "\x1a"],
    [" ", "\x00"],
    ["@", "\x00"],
    ["[", "\x1b"],
    ["\\", "\x1c"],
    ["]", "\x1d"],
    ["^", "\x1e"],
    ["_", "\x1f"],
    ["/", "\x1f"],
    ["?", "\x7f"],
    ["1", "1"],
    ["é", "é"],
    ["-", "-"],
  ])("%j gives %j", (ch, expected) => {
    expect(controlForm(ch)).toBe(expected);
  });
});

describe("translateTyped", () => {
  it.each([
    { name: "not armed passes everything", data: "c", armed: false, sent: "c", after: false },
    { name: "c typed while armed", data: "c", armed: true, sent: "\x03", after: false },
    { name: "a character without a control form", data: "1", armed: true, sent: "1", after: false },
    { name: "a pasted text", data: "ls -la", armed: true, sent: "ls -la", after: false },
    { name: "an arrow in normal mode", data: "\x1b[A", armed: true, sent: "\x1b[1;5A", after: false },
    { name: "an arrow in application mode", data: "\x1bOD", armed: true, sent: "\x1b[1;5D", after: false },
    { name: "another escape sequence keeps Control", data: "\x1b[3~", armed: true, sent: "\x1b[3~", after: true },
    { name: "one astral character", data: "😀", armed: true, sent: "😀", after: false },
  ])("$name", ({ data, armed, sent, after }) => {
    expect(translateTyped(data, armed)).toEqual({ data: sent, ctrlArmed: after });
  });
});

describe("barKeyBytes", () => {
  it.each([
    { name: "esc", key: "esc", armed: false, app: false, sent: "\x1b" },
    { name: "esc armed", key: "esc", armed: true, app: false, sent: "\x1b" },
    { name: "tab armed", key: "tab", armed: true, app: false, sent: "\t" },
    { name: "up", key: "up", armed: false, app: false, sent: "\x1b[A" },
    { name: "up in application cursor mode", key: "up", armed: false, app: true, sent: "\x1bOA" },
    { name: "right armed", key: "right", armed: true, app: true, sent: "\x1b[1;5C" },
    { name: "left", key: "left", armed: false, app: false, sent: "\x1b[D" },
    { name: "down", key: "down", armed: false, app: false, sent: "\x1b[B" },
    { name: "slash", key: "/", armed: false, app: false, sent: "/" },
    { name: "slash armed", key: "/", armed: true, app: false, sent: "\x1f" },
    { name: "pipe armed", key: "|", armed: true, app: false, sent: "|" },
    { name: "tilde", key: "~", armed: false, app: false, sent: "~" },
    { name: "dash armed", key: "-", armed: true, app: false, sent: "-" },
    { name: "the Control toggle sends nothing", key: "ctrl", armed: false, app: false, sent: "" },
  ])("$name", ({ key: name, armed, app, sent }) => {
    expect(barKeyBytes(key(name), armed, app)).toBe(sent);
  });

  it("lists the keys in the bar's order", () => {
    expect(KEY_BAR.map((k) => k.label)).toEqual(["Escape", "Tab", "Control", "Up", "Down", "Left", "Right", "Pipe", "Tilde", "Slash", "Dash"]);
  });
});
