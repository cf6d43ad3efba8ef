import { describe, expect, it } from "vitest";
import type { BackendConfig } from "../../platform/bridge/types";
import { countdownText, decodeAccountStatus, fieldForSaving, gatewayRelays, isOpenablePage, sameRelayLists, sameUrl, serverHint, splitRelayList, unlinkedMachines } from "./model";

const config = (site: string, relay: string): BackendConfig => ({
  site_origin: { value: site, source: "default", fallback: site },
  relay_url: { value: relay, source: "default", fallback: relay },
});

describe("account model", () => {
  it.each([
    [61_000, "Expires in 1:01"],
    [60_999, "Expires in 1:00"],
    [9_000, "Expires in 0:09"],
    [0, "Code expired"],
    [-5_000, "Code expired"],
  ])("counts down %i ms left as %s", (left, text) => {
    expect(countdownText(1_000_000 + left, 1_000_000)).toBe(text);
  });

  it.each([
    ["https://site.example/device?user_code=AB", true],
    ["http://127.0.0.1:8080/device", true],
    ["http://localhost/device", true],
    ["http://[::1]:9/device", true],
    ["http://site.example/device", false],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["https://user:pw@site.example/", false],
    ["not a url", false],
  ])("opens %s: %s", (url, openable) => {
    expect(isOpenablePage(url)).toBe(openable);
  });

  it("compares addresses and relay lists by origin and path", () => {
    expect(sameUrl("https://Relay.Example/", "https://relay.example")).toBe(true);
    expect(sameUrl("https://relay.example:443", "https://relay.example")).toBe(true);
    expect(sameUrl("https://relay.example:8443", "https://relay.example")).toBe(false);
    expect(sameUrl("not a url/", "not a url")).toBe(true);
    expect(splitRelayList(" https://a.example,https://b.example\n\thttps://c.example ,")).toEqual([
      "https://a.example",
      "https://b.example",
      "https://c.example",
    ]);
    expect(sameRelayLists(["https://a.example/", "https://b.example"], ["https://b.example", "https://a.example"])).toBe(true);
    expect(sameRelayLists(["https://a.example"], ["https://a.example", "https://b.example"])).toBe(false);
  });

  it("shows only the site's host when the relay is relay. + that host", () => {
    expect(serverHint(config("https://site.example", "https://relay.site.example"))).toBe("site.example");
    expect(serverHint(config("https://site.example", "https://relay.other.example,https://r2.example:8443"))).toBe(
      "site.example · relay relay.other.example, r2.example:8443",
    );
  });

  it.each([
    ["  https://mine.example/ ", "https://mine.example"],
    ["https://site.example/", null],
    ["   ", null],
  ])("saves the field %j as %j", (text, saved) => {
    expect(fieldForSaving(text, "https://site.example")).toBe(saved);
  });

  it.each([
    [{ p2p_relays: ["https://a.example", "https://b.example"], p2p_relay: "https://c.example" }, ["https://a.example", "https://b.example"]],
    [{ p2p_relays: [], p2p_relay: "https://c.example" }, ["https://c.example"]],
    [{ p2p_relays: [5], p2p_relay: "https://c.example" }, ["https://c.example"]],
    [{ p2p_relay: "" }, []],
    [null, []],
    ["text", []],
  ])("reads the gateway's relays from %j", (status, relays) => {
    expect(gatewayRelays(status)).toEqual(relays);
  });

  it("reads each status the native side sends and refuses one of another shape", () => {
    const user = { id: "u", name: "Ann", email: "ann@example.com", email_verified: false, image: null };
    expect(decodeAccountStatus({ state: "signed_in", user, site_origin: "https://s", checked_at_ms: null, last_error: null })).toEqual({
      state: "signed_in",
      user,
      site_origin: "https://s",
      checked_at_ms: null,
      last_error: null,
    });
    expect(decodeAccountStatus({ state: "signed_out", reason: null })).toEqual({ state: "signed_out", reason: null });
    expect(() => decodeAccountStatus({ state: "signing_in", user_code: 5 })).toThrow("The account status could not be read.");
  });
});

describe("unlinkedMachines", () => {
  const listed = [{ id: "e1" }, { id: "e2" }];
  const saved = [
    { id: "p2p:e2", label: "Listed box", addr: "e2" },
    { id: "p2p:e3", label: "Paired box", addr: "e3" },
    { id: "p2p:e4", label: "Asleep box", addr: "e4" },
  ];
  const up = new Set(["local", "p2p:e2", "p2p:e3"]);
  it.each([
    { name: "this computer first, then connected unlisted saved machines", local: "e9", ids: ["local", "p2p:e3"] },
    { name: "not this computer when the account lists it", local: "e1", ids: ["p2p:e3"] },
    { name: "not this computer while its endpoint is unknown", local: null, ids: ["p2p:e3"] },
    { name: "not this computer while its gateway is not connected", local: "e9", down: ["local"], ids: ["p2p:e3"] },
    { name: "nothing when nothing is connected", local: "e9", down: ["local", "p2p:e3"], ids: [] },
  ])("$name", ({ local, down = [], ids }) => {
    const connected = (hostId: string) => up.has(hostId) && !down.includes(hostId);
    const out = unlinkedMachines({ machines: listed, localEndpointId: local, saved, connected });
    expect(out.map((m) => m.hostId)).toEqual(ids);
    if (ids[0] === "local") expect(out[0]?.label).toBe("This computer");
  });
});
