import { describe, expect, it } from "vitest";
import type { HostRecord } from "../../../platform/bridge/types";
import { addModeHint, agentsSummaryText, availableAddModes, effectiveAddMode, ignoredPortRows, versionTooltip, type AddMode } from "./model";

describe("the ways to add a machine", () => {
  it.each([
    [{ inShell: true, isShellWindows: false }, ["account", "ssh", "pairing"], "with your account, SSH, or a pairing string"],
    [{ inShell: true, isShellWindows: true }, ["account", "pairing"], "with your account or a pairing string"],
    [{ inShell: false, isShellWindows: false }, ["ssh", "pairing"], "over SSH, or with a pairing string"],
  ])("%j offers %j", (platform, modes, hint) => {
    expect(availableAddModes(platform)).toEqual(modes);
    expect(addModeHint(modes as AddMode[])).toBe(hint);
  });

  it("says a pairing string alone, and falls back to the first way offered", () => {
    expect(addModeHint(["pairing"])).toBe("with a pairing string");
    expect(effectiveAddMode(null, ["account", "ssh", "pairing"])).toBe("account");
    expect(effectiveAddMode("account", ["ssh", "pairing"])).toBe("ssh");
    expect(effectiveAddMode("pairing", ["ssh", "pairing"])).toBe("pairing");
  });
});

describe("agentsSummaryText", () => {
  const row = (vozozor: string, installed: boolean, auth: string) => ({ vozozor, label: vozozor, installed, auth });
  it.each([
    ["no rows", [], "0 agents"],
    ["one installed, one missing", [row("a", true, "yes"), row("b", false, "no")], "1 agent"],
    ["one needs sign-in", [row("a", true, "yes"), row("b", true, "no")], "2 agents · 1 needs sign-in"],
    ["two need sign-in", [row("a", true, "no"), row("b", true, "no"), row("c", true, "unknown")], "3 agents · 2 need sign-in"],
    ["not a list", { vozozores: [] }, "0 agents"],
  ])("%s", (_name, rows, text) => expect(agentsSummaryText(rows)).toBe(text));
});

describe("versionTooltip", () => {
  it.each([
    [undefined, undefined],
    [{ status: "compatible", gateway_version: "" }, undefined],
    [{ status: "compatible", gateway_version: "0.2.0", expected_gw_version: "0.2.1" }, "gateway 0.2.0\nthis app 0.2.1"],
    [{ status: "compatible", gateway_version: "0.2.0", expected_gw_version: null }, "gateway 0.2.0\nthis app unknown"],
  ])("%j", (compat, text) => expect(versionTooltip(compat)).toBe(text));
});

describe("ignoredPortRows", () => {
  it("lists each machine's ports in numeric order, the machines by label", () => {
    const hosts: HostRecord[] = [
      { id: "local", alias: "", label: "local", kind: "local" },
      { id: "p2p:a", alias: "a", label: "Attic", kind: "p2p" },
    ];
    expect(ignoredPortRows({ local: [3000, 80], "p2p:a": [5173], "p2p:gone": [] }, hosts)).toEqual([
      { hostId: "p2p:a", label: "Attic", ports: [5173] },
      { hostId: "local", label: "This machine", ports: [80, 3000] },
    ]);
  });
});
