import { describe, expect, it } from "vitest";
import { isRasterDataUrl, isRasterType, webUrlOrEmpty } from "./urls";

describe("webUrlOrEmpty", () => {
  it.each([
    ["https://example.com/a?b#c", "https://example.com/a?b#c"],
    ["http://localhost:3000", "http://localhost:3000"],
    ["HTTPS://EXAMPLE.COM", "HTTPS://EXAMPLE.COM"],
    ["file:///etc/passwd", ""],
    ["mailto:a@b.c", ""],
    ["javascript:alert(1)", ""],
    ["JaVaScRiPt:alert(1)", ""],
    ["data:image/png;base64,AAAA", ""],
    ["/relative/path", ""],
    ["#anchor", ""],
    ["example.com", ""],
    ["//example.com/protocol-relative", ""],
    ["ipc://localhost/host_list", ""],
    ["", ""],
  ])("%s -> %j", (input, output) => {
    expect(webUrlOrEmpty(input)).toBe(output);
  });

  it("non-strings give the empty string", () => {
    expect([webUrlOrEmpty(undefined), webUrlOrEmpty(42), webUrlOrEmpty({ href: "https://x" })]).toEqual(["", "", ""]);
  });
});

describe("raster data", () => {
  it.each([
    ["data:image/png;base64,iVBORw0KGgo=", true],
    ["data:image/JPEG;base64,/9j/4AAQ", true],
    ["data:image/svg+xml;base64,PHN2Zz4=", false],
    ["data:text/html;base64,PGI+", false],
    ["data:image/png,rawbytes", false],
  ])("%s -> %s", (url, raster) => {
    expect(isRasterDataUrl(url)).toBe(raster);
  });

  it("media types", () => {
    expect(["image/png", "image/webp", "image/svg+xml", "text/plain", undefined].map(isRasterType)).toEqual([true, true, false, false, false]);
  });
});
