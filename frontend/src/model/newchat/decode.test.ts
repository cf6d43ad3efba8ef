import { describe, expect, it } from "vitest";
import { accountsSchema, catalogueSchema, decode, folderListingSchema } from "./decode";

const own = { id: "own", name: "Your login", kind: "own_login" };
const work = { id: "work", name: "Work", kind: "named", method: "api_key" };

// Entries that no list of these answers can read.
const badEntries = [
  { name: "null", entry: null },
  { name: "a number", entry: 4 },
  { name: "a text", entry: "own" },
  { name: "a list", entry: [own] },
  { name: "an object without an id", entry: { name: "Nobody", kind: "named" } },
  { name: "an id that is not text", entry: { id: 9, name: "Nine" } },
  { name: "a name that is not text", entry: { id: "odd", name: { first: "x" } } },
];

describe("the accounts answer", () => {
  it.each(badEntries)("drops an account that is $name and keeps its neighbours", ({ entry }) => {
    const answer = { accounts: [own, entry, work], default_account: "work", methods: ["api_key", 3], logout_command: null };
    expect(decode(accountsSchema, answer, "account list")).toEqual({
      accounts: [
        { ...own, method: null },
        { ...work, method: "api_key" },
      ],
      default_account: "work",
      methods: ["api_key"],
      single_reason: null,
      logout_command: null,
    });
  });

  it.each([
    { name: "null", answer: null },
    { name: "a list", answer: [own] },
    { name: "accounts that are not a list", answer: { accounts: own } },
    { name: "accounts that are null", answer: { accounts: null } },
    { name: "too many accounts", answer: { accounts: Array.from({ length: 201 }, (_, i) => ({ id: `a${i}` })) } },
  ])("refuses an answer that is $name as unreadable", ({ answer }) => {
    expect(() => decode(accountsSchema, answer, "account list")).toThrow("The gateway sent an unreadable account list.");
  });

  it("reads an answer without accounts as none", () => {
    expect(decode(accountsSchema, {}, "account list").accounts).toEqual([]);
  });
});

describe("the folder listing", () => {
  const src = { name: "src", path: "/home/me/src" };
  const docs = { name: "docs", path: "/home/me/docs" };

  it.each([...badEntries, { name: "a folder without a path", entry: { name: "lost" } }])(
    "drops a folder that is $name and keeps its neighbours",
    ({ entry }) => {
      const listing = decode(folderListingSchema, { path: "/home/me", parent: "/home", dirs: [src, entry, docs] }, "folder listing");
      expect(listing.dirs).toEqual([src, docs]);
    },
  );

  it.each([
    { name: "folders that are not a list", answer: { path: "/home/me", dirs: src } },
    { name: "no path", answer: { dirs: [src] } },
    { name: "too many folders", answer: { path: "/", dirs: Array.from({ length: 5001 }, (_, i) => ({ name: `d${i}`, path: `/d${i}` })) } },
  ])("refuses a listing with $name as unreadable", ({ answer }) => {
    expect(() => decode(folderListingSchema, answer, "folder listing")).toThrow("The gateway sent an unreadable folder listing.");
  });
});

describe("the model catalogue", () => {
  it("drops a model it cannot read and keeps its neighbours", () => {
    const catalogue = decode(catalogueSchema, { models: [{ value: "m1" }, null, { label: "no value" }, { value: "m2", efforts: ["low", 1] }] }, "model list");
    expect(catalogue.models.map((m) => [m.value, m.efforts])).toEqual([
      ["m1", []],
      ["m2", ["low"]],
    ]);
  });
});
