import { describe, expect, it } from "vitest";
import { displayTitle, nextTitle, type TitleMemory } from "./title";

describe("the shown title", () => {
  it("follows a rename from the list at once, then the gateway again", () => {
    let m: TitleMemory = nextTitle(null, "Old", "Old");
    expect(displayTitle(m)).toBe("Old");
    m = nextTitle(m, "Renamed", "Old");
    expect(displayTitle(m)).toBe("Renamed");
    m = nextTitle(m, "Renamed", "Renamed");
    expect(displayTitle(m)).toBe("Renamed");
    m = nextTitle(m, "Renamed", "Agent's own title");
    expect(displayTitle(m)).toBe("Agent's own title");
  });

  it.each([
    { name: "nothing known", row: null, gateway: "  ", shown: "New chat" },
    { name: "only the row", row: "From the list", gateway: null, shown: "From the list" },
    { name: "both", row: "List", gateway: "Gateway", shown: "Gateway" },
  ])("at first with $name", ({ row, gateway, shown }) => {
    expect(displayTitle(nextTitle(null, row, gateway))).toBe(shown);
  });

  it("keeps the same memory while nothing changed", () => {
    const m = nextTitle(null, "a", "b");
    expect(nextTitle(m, "a", "b")).toBe(m);
  });
});
