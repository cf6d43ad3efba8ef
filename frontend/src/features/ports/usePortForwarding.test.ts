import { describe, expect, it } from "vitest";
import { autoForwardText, forwarderMachines, polledHosts } from "./usePortForwarding";
import type { HostRecord } from "../../platform/bridge/types";
import type { CompatRecord } from "../../platform/connection/compat";
import type { Forward, ListedPort } from "./model";

describe("the forwarder's machine list", () => {
  it("names saved machines by their unique machine names, then adds the account's others by label", () => {
    const saved = [
      { id: "p2p:a", label: "Dev Box" },
      { id: "p2p:b", label: "dev box" },
    ];
    const account = [
      { host_id: "p2p:a", label: "Renamed" },
      { host_id: "p2p:c", label: "Build server" },
    ];
    expect(forwarderMachines(saved, account)).toEqual([
      { host_id: "p2p:a", name: "dev-box" },
      { host_id: "p2p:b", name: "dev-box-2" },
      { host_id: "p2p:c", name: "Build server" },
    ]);
  });
});

describe("polledHosts", () => {
  const hosts: HostRecord[] = ["local", "p2p:a", "p2p:b", "p2p:c"].map((id) => ({ id, alias: id, label: id, kind: id === "local" ? "local" : "p2p" }));
  const conn = {
    local: { connected: true, healthy: true },
    "p2p:a": { connected: true, healthy: false },
    "p2p:b": { connected: false, healthy: false },
    "p2p:c": { connected: true, healthy: true },
  };
  const blocked: CompatRecord = { status: "incompatible", expected_gw_version: "0.1.1" };
  it("polls connected compatible machines, forwarding from the ones the forwarder knows", () => {
    const forwarder = new Set(["p2p:a", "p2p:b"]);
    expect(polledHosts(hosts, { conn, compat: {} }, forwarder)).toEqual([
      { hostId: "local", mode: "direct" },
      { hostId: "p2p:a", mode: "forward" },
      { hostId: "p2p:c", mode: "direct" },
    ]);
    expect(polledHosts(hosts, { conn, compat: { "p2p:c": blocked } }, forwarder).map((p) => p.hostId)).toEqual(["local", "p2p:a"]);
  });
});

describe("autoForwardText", () => {
  const forward = { local: 5174 } as Forward;
  const port = (command: string, process: string) => ({ command, process }) as ListedPort;
  it.each([
    [port("vite --port 5173", "node"), "localhost:5174 → devbox · vite --port 5173"],
    [port("", "node"), "localhost:5174 → devbox · node"],
    [port("", ""), "localhost:5174 → devbox"],
    [null, "localhost:5174 → devbox"],
  ])("announces %#", (p, expected) => expect(autoForwardText({ forward, port: p }, "devbox")).toBe(expected));
});
