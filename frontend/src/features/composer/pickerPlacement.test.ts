import { describe, expect, it } from "vitest";
import { pickerPlacement } from "./pickerPlacement";

describe("where the composer's pickers open", () => {
  it.each([
    { name: "a composer at the foot of a tall window opens above, as tall as the room", anchor: { top: 700, bottom: 820 }, height: 840, want: { side: "above", maxHeight: 692 } },
    { name: "a composer near the top, with more room below, opens below", anchor: { top: 90, bottom: 210 }, height: 900, want: { side: "below", maxHeight: 682 } },
    { name: "room for the least height above is enough, whatever is below", anchor: { top: 168, bottom: 288 }, height: 1200, want: { side: "above", maxHeight: 160 } },
    { name: "too little room on both sides still gives the least height", anchor: { top: 50, bottom: 200 }, height: 240, want: { side: "above", maxHeight: 160 } },
  ])("$name", ({ anchor, height, want }) => {
    expect(pickerPlacement(anchor, height)).toEqual(want);
  });
});
