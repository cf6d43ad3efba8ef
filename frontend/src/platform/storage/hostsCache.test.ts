import { beforeEach, describe, expect, it } from "vitest";
import { installFakeStorage, type FakeStorage } from "../../test/fakeStorage";
import { readCachedHosts, writeCachedHosts } from "./hostsCache";

let local: FakeStorage;
beforeEach(() => {
  ({ local } = installFakeStorage());
});

describe("the hosts cache", () => {
  it.each([
    {
      name: "keeps well-formed hosts only",
      stored: [
        { id: "local", alias: "local", label: "This machine", kind: "local", extra: 1 },
        { id: "p2p:a", alias: "a", label: "A", kind: "ssh" },
        { id: "p2p:b", alias: "b", kind: "p2p" },
        "p2p:c",
      ],
      hosts: [{ id: "local", alias: "local", label: "This machine", kind: "local" }],
    },
    { name: "not a list", stored: { local: {} }, hosts: [] },
    { name: "nothing", stored: undefined, hosts: [] },
  ])("$name", ({ stored, hosts }) => {
    if (stored !== undefined) local.data.set("hgw.cache.hosts.v1", JSON.stringify(stored));
    expect(readCachedHosts()).toEqual(hosts);
  });

  it("stores exactly the four fields", () => {
    writeCachedHosts([{ id: "p2p:a", alias: "a", label: "A", kind: "p2p", secret: "x" } as never]);
    expect(JSON.parse(local.data.get("hgw.cache.hosts.v1") ?? "")).toEqual([{ id: "p2p:a", alias: "a", label: "A", kind: "p2p" }]);
  });
});
