import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeStorage, type FakeStorage } from "../../test/fakeStorage";
import { defaultSettings, readSettings } from "./settings";

const DEFAULTS = defaultSettings(false);

describe("reading stored settings", () => {
  const rows: Array<{ name: string; stored: unknown; expected: Partial<typeof DEFAULTS> }> = [
    { name: "an unknown appearance falls back alone", stored: { appearance: "sepia", sendOnEnter: false }, expected: { sendOnEnter: false } },
    { name: "a JSON array is no settings at all", stored: [{ sendOnEnter: false }], expected: {} },
    { name: "a number is no settings at all", stored: 7, expected: {} },
    {
      name: "valid fields are kept",
      stored: { appearance: "dark", notificationsEnabled: true, editor: "zed", loadRemoteImages: true },
      expected: { appearance: "dark", notificationsEnabled: true, editor: "zed", loadRemoteImages: true },
    },
    { name: "an unknown editor falls back to none", stored: { editor: "emacs", compactByDefault: true }, expected: { compactByDefault: true } },
    { name: "a boolean stored as text falls back", stored: { notificationSound: "false" }, expected: {} },
    { name: "unknown fields are dropped", stored: { theme: "dark", slackNotify: true }, expected: { slackNotify: true } },
    {
      name: "status bar agents are checked as a whole",
      stored: { statusBarAgents: { order: ["a", 2], hidden: ["b"] } },
      expected: {},
    },
    {
      name: "valid status bar agents are kept",
      stored: { statusBarAgents: { order: ["b", "a"], hidden: [], extra: 1 } },
      expected: { statusBarAgents: { order: ["b", "a"], hidden: [] } },
    },
  ];
  it.each(rows)("$name", ({ stored, expected }) => {
    expect({ ...DEFAULTS, ...readSettings(stored) }).toEqual({ ...DEFAULTS, ...expected });
  });

  it("Enter sends on computers, not on phones", () => {
    expect(defaultSettings(false).sendOnEnter).toBe(true);
    expect(defaultSettings(true).sendOnEnter).toBe(false);
  });
});

describe("the settings store", () => {
  let local: FakeStorage;
  beforeEach(() => {
    ({ local } = installFakeStorage());
    vi.resetModules();
  });

  it("starts from what is stored, writes changes at once and forgets unknown fields", async () => {
    local.data.set("gw.settings", JSON.stringify({ appearance: "dark", mystery: 1 }));
    const { settingsStore } = await import("./settings");
    expect(settingsStore.getState().appearance).toBe("dark");
    expect(local.writes.get("gw.settings")).toBeUndefined();

    settingsStore.getState().update({ notificationsEnabled: true });
    expect(JSON.parse(local.data.get("gw.settings") ?? "")).toEqual({ ...DEFAULTS, appearance: "dark", notificationsEnabled: true });
    settingsStore.getState().reset();
    expect(JSON.parse(local.data.get("gw.settings") ?? "")).toEqual(DEFAULTS);
  });

  it("keeps working in memory when storage fails", async () => {
    local.failReads = true;
    local.failWrites = true;
    const { settingsStore } = await import("./settings");
    expect(settingsStore.getState().appearance).toBe("system");
    settingsStore.getState().update({ appearance: "light" });
    expect(settingsStore.getState().appearance).toBe("light");
  });
});
