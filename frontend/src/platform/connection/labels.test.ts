import { describe, expect, it } from "vitest";
import { ageShort, healthText, hostLabel, lastSeenText, locationTag, machineLabel } from "./labels";

const MIN = 60_000;

describe("ageShort", () => {
  it.each([
    { ago: 30_000, text: "now" },
    { ago: -5 * MIN, text: "now" },
    { ago: 59 * MIN, text: "59m" },
    { ago: 60 * MIN, text: "1h" },
    { ago: 23 * 60 * MIN + 59 * MIN, text: "23h" },
    { ago: 48 * 60 * MIN, text: "2d" },
  ])("$ago ms ago is $text", ({ ago, text }) => {
    expect(ageShort(1e9 - ago, 1e9)).toBe(text);
  });
});

describe("machine words", () => {
  it.each([
    { label: "local", kind: "local", id: "local", shown: "This machine" },
    { label: " This Machine ", kind: undefined, id: "local", shown: "This machine" },
    { label: "workstation", kind: "local", id: "local", shown: "workstation" },
    { label: "local", kind: "p2p", id: "p2p:a", shown: "local" },
    { label: "", kind: "p2p", id: "p2p:4f3a9c01b2d7e6f5", shown: "4f3a9c01b2…" },
    { label: "  ", kind: undefined, id: "p2p:4f3a9c01b2d7e6f5", shown: "4f3a9c01b2…" },
    { label: "", kind: "local", id: "local", shown: "This machine" },
  ])("machineLabel($label, $kind, $id)", ({ label, kind, id, shown }) => {
    expect(machineLabel(label, kind, id)).toBe(shown);
  });

  it("names hosts from the list, else by id", () => {
    const hosts = [{ id: "p2p:a", label: "laptop", kind: "p2p" as const }];
    expect([hostLabel("", hosts), hostLabel("p2p:a", hosts), hostLabel("local", hosts), hostLabel("p2p:z", hosts), hostLabel("p2p:4f3a9c01b2d7e6f5", hosts)]).toEqual([
      "",
      "laptop",
      "This machine",
      "z…",
      "4f3a9c01b2…",
    ]);
    expect([locationTag("local", "local", false), locationTag("p2p:a", "p2p", false), locationTag("local", "local", true)]).toEqual([
      "(local)",
      "(remote)",
      undefined,
    ]);
  });

  it("says how long an offline machine has been away", () => {
    const now = new Date(2024, 4, 10, 15, 0).getTime();
    expect(healthText("up", now - 5 * MIN, now)).toBe("connected");
    expect(healthText("offline", undefined, now)).toBe("offline");
    expect(healthText("offline", now - 125 * MIN, now)).toBe("offline · 2h");
    expect(lastSeenText("up", now, now)).toBeUndefined();
    expect(lastSeenText("offline", now - 90 * MIN, now)).toMatch(/^Last seen 2 hours ago · 1:30\s?PM$/);
  });
});
