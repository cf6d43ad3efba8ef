import { beforeEach, describe, expect, it } from "vitest";
import { projectKey } from "../../platform/gateway/keys";
import { createLastSetupStore, readStoredSetups } from "./lastSetup";

const KEY = "gw.lastSetup";

describe("reading gw.lastSetup", () => {
  it.each([
    ["not an object", "[]", {}],
    ["a map that is not one", JSON.stringify({ byProject: [1] }), {}],
    [
      "a current entry kept whole",
      JSON.stringify({ byProject: { a: { agent: "scripted", model: "m", effort: "high", effortModel: "m", at: 5, v: 2 } } }),
      { a: { agent: "scripted", model: "m", effort: "high", effortModel: "m", at: 5 } },
    ],
    [
      "an older entry keeps its agent only",
      JSON.stringify({ byProject: { a: { agent: "scripted", model: "m", effort: "high", effortModel: "m", at: 5, v: 1 } } }),
      { a: { agent: "scripted", model: null, effort: null, effortModel: null, at: 5 } },
    ],
    [
      "defaults for missing fields",
      JSON.stringify({ byProject: { a: { agent: "scripted" } } }),
      { a: { agent: "scripted", model: null, effort: null, effortModel: null, at: 0 } },
    ],
    ["an empty agent is dropped", JSON.stringify({ byProject: { a: { agent: "", at: 1, v: 2 } } }), {}],
    [
      "a bad entry is dropped, its neighbours kept",
      JSON.stringify({ byProject: { a: { agent: 3 }, b: { agent: "x", model: 4, v: 2 }, c: { agent: "ok", at: 2, v: 2 } } }),
      { c: { agent: "ok", model: null, effort: null, effortModel: null, at: 2 } },
    ],
  ])("%s", (_name, stored, expected) => {
    expect(readStoredSetups(JSON.parse(stored))).toEqual(expected);
  });

  it("keeps the 50 newest of 51", () => {
    const byProject = Object.fromEntries(Array.from({ length: 51 }, (_, i) => [`p${i}`, { agent: "a", at: 1000 - i, v: 2 }]));
    const read = readStoredSetups({ byProject });
    expect(Object.keys(read)).toHaveLength(50);
    expect(read.p50).toBeUndefined();
    expect(read.p0?.at).toBe(1000);
  });
});

describe("remembering a setup", () => {
  beforeEach(() => localStorage.clear());

  it("replaces the project's entry, stamps it, stores the current form and stays within the limit", () => {
    let now = 100;
    const store = createLastSetupStore(KEY, () => now);
    for (let i = 0; i < 50; i++) store.getState().remember("local", `/p${i}`, { agent: "a", model: null, effort: null, effortModel: null });
    now = 200;
    store.getState().remember("local", "/p0", { agent: "b", model: "deep", effort: "high", effortModel: "deep" });
    now = 300;
    store.getState().remember("local", "/new", { agent: "c", model: null, effort: null, effortModel: null });
    const { byProject } = store.getState();
    expect(Object.keys(byProject)).toHaveLength(50);
    expect(byProject[projectKey("local", "/p0")]).toEqual({ agent: "b", model: "deep", effort: "high", effortModel: "deep", at: 200 });
    const stored = JSON.parse(localStorage.getItem(KEY) ?? "null");
    expect(stored.byProject[projectKey("local", "/new")]).toEqual({ agent: "c", model: null, effort: null, effortModel: null, at: 300, v: 2 });
    // What was written reads back as it was.
    expect(createLastSetupStore(KEY).getState().byProject).toEqual(byProject);
  });
});
