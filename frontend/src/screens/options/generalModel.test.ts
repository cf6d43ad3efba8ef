import { describe, expect, it } from "vitest";
import { historyCopiesText, historySizeText, sendOnEnterHint } from "./generalModel";

describe("the local history size", () => {
  it.each([
    [0, "1 KB"],
    [10, "1 KB"],
    [512_000, "512 KB"],
    [999_999, "1000 KB"],
    [1_000_000, "1.0 MB"],
    [2_500_000, "2.5 MB"],
    [9_999_999, "10.0 MB"],
    [10_000_000, "10 MB"],
    [37_000_000, "37 MB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(historySizeText(bytes)).toBe(text);
  });

  it("counts chats in the singular and the plural", () => {
    expect(historyCopiesText({ chats: 1, bytes: 2000 })).toBe("1 chat, 2 KB");
    expect(historyCopiesText({ chats: 12, bytes: 2_500_000 })).toBe("12 chats, 2.5 MB");
  });
});

describe("the hint under Enter sends message", () => {
  it("is there only while the switch is off, and names the send key off phones", () => {
    expect(sendOnEnterHint(true, { phoneOrTablet: false, sendKey: "Ctrl+Enter" })).toBeUndefined();
    expect(sendOnEnterHint(false, { phoneOrTablet: false, sendKey: "Ctrl+Enter" })).toBe("Off: Enter adds a new line, Ctrl+Enter sends.");
    expect(sendOnEnterHint(false, { phoneOrTablet: true, sendKey: "Ctrl+Enter" })).toBe("Off: Enter adds a new line.");
  });
});
