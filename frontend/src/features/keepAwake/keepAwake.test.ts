import { describe, expect, it } from "vitest";
import { decodeKeepAwake, keepAwakeText, type KeepAwakeStatus } from "./keepAwake";

const status = (over: Partial<KeepAwakeStatus>): KeepAwakeStatus => ({
  mode: "while_agents_run",
  holding: false,
  running: 0,
  reason: null,
  on_battery: false,
  ...over,
});

describe("keepAwakeText", () => {
  it.each([
    ["holding with one chat", status({ holding: true, running: 1 }), "Keeping awake · 1 chat running"],
    ["holding with three chats", status({ holding: true, running: 3 }), "Keeping awake · 3 chats running"],
    ["holding with none running", status({ mode: "always", holding: true }), "Keeping awake"],
    ["a reason it cannot", status({ reason: "no inhibitor on this machine" }), "Can't keep awake: no inhibitor on this machine"],
    ["mode never", status({ mode: "never" }), "Not keeping awake"],
    ["idle while agents run", status({}), "Keeps awake while agents run"],
    ["on battery", status({ on_battery: true }), "Keeps awake while agents run · Sleeps if the lid closes"],
    ["holding on battery", status({ holding: true, running: 2, on_battery: true }), "Keeping awake · 2 chats running · Sleeps if the lid closes"],
    ["never on battery", status({ mode: "never", on_battery: true }), "Not keeping awake"],
  ])("%s", (_name, given, text) => {
    expect(keepAwakeText(given)).toBe(text);
  });
});

describe("decodeKeepAwake", () => {
  it.each([
    ["a full status", { mode: "always", holding: true, running: 2, reason: null, on_battery: true }, status({ mode: "always", holding: true, running: 2, on_battery: true })],
    ["missing fields take their quiet values", { mode: "never" }, status({ mode: "never" })],
    ["a blank reason is none", { mode: "always", reason: "  " }, status({ mode: "always" })],
    ["a negative or odd count is none", { mode: "always", running: -3 }, status({ mode: "always" })],
    ["an unknown mode", { mode: "sometimes" }, null],
    ["not an object", ["while_agents_run"], null],
    ["absent", undefined, null],
  ])("%s", (_name, value, expected) => {
    expect(decodeKeepAwake(value)).toEqual(expected);
  });
});
