import { describe, expect, it } from "vitest";
import { buildInfo, compareVersions, displayVersion, parseCore } from "./versions";

describe("compareVersions", () => {
  const rows: Array<[string | null, string | null, "newer" | "older" | "same"]> = [
    ["0.1.1+b12", "0.1.1+b9", "newer"],
    ["0.1.1", "0.1.1+b3", "older"],
    ["0.1.1+b3", "0.1.1", "newer"],
    ["x.y", "0.1.1", "same"],
    ["0.1.1", "", "same"],
    [null, "0.1.1", "same"],
    ["0.2.0", "0.10.0", "older"],
    ["v1.2", "1.2.0", "same"],
    ["V1.2.3", "1.2.2", "newer"],
    ["1.2.3-rc1", "1.2.3", "same"],
    ["1.2.3+dev", "1.2.3+abc1234", "same"],
    ["0.1+b3.x", "0.1.0+b2", "newer"],
    ["  0.1.2  ", "0.1.1", "newer"],
    ["1", "0.9.9", "newer"],
  ];
  it.each(rows)("%s against %s is %s", (a, b, expected) => {
    const order = compareVersions(a, b);
    expect(order > 0 ? "newer" : order < 0 ? "older" : "same").toBe(expected);
  });
});

describe("version parts", () => {
  it.each([
    { version: "0.1.1", core: [0, 1, 1], build: { number: null, commit: null, dev: false } },
    { version: "0.1.1+b42.3f9a2c1d", core: [0, 1, 1], build: { number: 42, commit: "3f9a2c1d", dev: false } },
    { version: "0.2.0+dev", core: [0, 2, 0], build: { number: null, commit: null, dev: true } },
    { version: "1.0+b1.b2.abc", core: [1, 0, 0], build: { number: 1, commit: null, dev: false } },
    { version: "1.x.0", core: null, build: { number: null, commit: null, dev: false } },
    { version: "", core: null, build: { number: null, commit: null, dev: false } },
  ])("$version", ({ version, core, build }) => {
    expect(parseCore(version)).toEqual(core);
    expect(buildInfo(version)).toEqual(build);
  });

  it.each([
    { version: "0.1.1+b12.abcdef0", shown: "0.1.1 build 12" },
    { version: " 0.1.1 ", shown: "0.1.1" },
    { version: "0.1.1+dev", shown: "0.1.1" },
    { version: "", shown: "unknown" },
    { version: null, shown: "unknown" },
  ])("displayVersion($version)", ({ version, shown }) => {
    expect(displayVersion(version)).toBe(shown);
  });
});
