import { describe, expect, it } from "vitest";
import { groupByProvider, modelLabel, searchModels } from "./modelLabels";
import { keepOverride, shownValue } from "./overrides";

const options = [
  { value: "opus", label: "Opus", provider: "Acme Cloud West" },
  { value: "opus-b", label: "Opus", provider: "Acme Cloud East" },
  { value: "swift", label: "Swift", provider: "Acme Cloud West" },
  { value: "raw-id" },
  { value: "lite", label: "Lite", provider: "Other" },
];

describe("model labels", () => {
  it.each([
    { option: 0, label: "Opus · West" },
    { option: 1, label: "Opus · East" },
    { option: 2, label: "Swift" },
    { option: 3, label: "raw-id" },
  ])("option $option reads $label", ({ option, label }) => {
    expect(modelLabel(options[option]!, options)).toBe(label);
  });

  it("a provider that is a prefix of its rival is named whole", () => {
    const list = [
      { value: "a", label: "M", provider: "Acme" },
      { value: "b", label: "M", provider: "Acme Plus" },
    ];
    expect(modelLabel(list[0]!, list)).toBe("M · Acme");
    expect(modelLabel(list[1]!, list)).toBe("M · Plus");
  });
});

describe("model search and groups", () => {
  it("keeps options holding every search word in label, value or provider", () => {
    expect(searchModels(options, "opus EAST").map((o) => o.value)).toEqual(["opus-b"]);
    expect(searchModels(options, "  ").length).toBe(options.length);
    expect(searchModels(options, "nothing")).toEqual([]);
  });

  it("groups by provider in order of first appearance, a missing provider counting as one", () => {
    expect(groupByProvider(options).map((g) => [g.provider, g.options.map((o) => o.value)])).toEqual([
      ["Acme Cloud West", ["opus", "swift"]],
      ["Acme Cloud East", ["opus-b"]],
      [null, ["raw-id"]],
      ["Other", ["lite"]],
    ]);
  });
});

describe("a chosen model while it is applied", () => {
  const key = "h\u0000s";
  it("stands in for the report until the report moves away from its base", () => {
    const override = { key, id: 1, value: "new", base: "old" };
    expect(shownValue(override, key, "old")).toBe("new");
    // Another chat shows its own report.
    expect(shownValue(override, "h\u0000other", "old")).toBe("old");
    // The agent reported something else: the choice is dropped.
    expect(shownValue(override, key, "newer")).toBe("newer");
    expect(keepOverride(override, "old")).toBe(override);
    expect(keepOverride(override, "new")).toBeNull();
  });
});
