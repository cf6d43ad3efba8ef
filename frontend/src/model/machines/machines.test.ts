import { render, screen } from "@testing-library/react";
import { createElement } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeStorage, type FakeStorage } from "../../test/fakeStorage";
import { shell } from "../../test/shellDouble";
import { formatApprovalCodeInput, normalizeApprovalCode } from "./account";
import { mergeHosts } from "./hosts";
import { machineNames, machineSlug, validateMachineName } from "./names";
import { checkPairingInput, NOT_A_PAIRING, parsePairing, PASTE_WHOLE_STRING } from "./pairing";

const pairingOf = (value: unknown) =>
  `kestranep2p1:${btoa(JSON.stringify(value)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "")}`;
const GOOD = pairingOf({ id: "abcdefghijklmnop", relays: ["https://relay"], token: "t", extra: 1 });

describe("pairing strings", () => {
  it.each([
    ["a whole string, extra fields ignored", GOOD, { id: "abcdefghijklmnop", relays: ["https://relay"], token: "t" }],
    ["with blanks around it", `  ${GOOD}\n`, { id: "abcdefghijklmnop", relays: ["https://relay"], token: "t" }],
    ["without the prefix", GOOD.slice(13), undefined],
    ["broken base64", "kestranep2p1:@@@", undefined],
    ["not JSON", `kestranep2p1:${btoa("nope")}`, undefined],
    ["relays that are not texts", pairingOf({ id: "a", relays: [1], token: "t" }), undefined],
    ["no token", pairingOf({ id: "a", relays: [] }), undefined],
  ])("%s", (_, text, parsed) => {
    expect(parsePairing(text)).toEqual(parsed);
  });

  it.each([
    ["the trimmed text is kept and the label trimmed", `  ${GOOD} `, " Laptop ", { ok: true, gateway: { id: "p2p:abcdefghijklmnop", label: "Laptop", addr: "abcdefghijklmnop" }, pairing: GOOD }],
    ["an empty label names it after the id", GOOD, "", { ok: true, gateway: { id: "p2p:abcdefghijklmnop", label: "abcdefghij…", addr: "abcdefghijklmnop" }, pairing: GOOD }],
    ["no prefix", "gw p2p output", "x", { ok: false, error: PASTE_WHOLE_STRING }],
    ["the prefix with broken base64", "kestranep2p1:%%%", "x", { ok: false, error: NOT_A_PAIRING }],
  ])("%s", (_, text, label, result) => {
    expect(checkPairingInput(text, label)).toEqual(result);
  });
});

describe("approval codes", () => {
  it.each([
    ["bcdf2345", "BCDF-2345"],
    ["bc", "BC"],
    ["bcdf-23 45 99", "BCDF-2345"],
    ["ab01cd", "ABCD"],
  ])("typing %j shows %j", (typed, shown) => {
    expect(formatApprovalCodeInput(typed)).toBe(shown);
  });

  it.each([
    ["bcdf2345", "BCDF-2345"],
    ["BCDF-2345", "BCDF-2345"],
    ["ABCD-2345", undefined],
    ["BCDF-234", undefined],
    ["BCDF-2341", undefined],
  ])("normalizeApprovalCode(%j)", (text, code) => {
    expect(normalizeApprovalCode(text)).toBe(code);
  });
});

describe("machine names for editors", () => {
  it.each([
    ["Dev Box", "dev-box"],
    ["  --Ünïcode  box!! ", "n-code-box"],
    ["!!!", "machine"],
    ["a".repeat(70), "a".repeat(63)],
    [`${"a".repeat(62)} b`, "a".repeat(62)],
  ])("machineSlug(%j)", (label, slug) => {
    expect(machineSlug(label)).toBe(slug);
  });

  it("makes names unique in list order, within 63 characters", () => {
    const long = "x".repeat(63);
    const names = machineNames([
      { id: "1", label: "Dev Box" },
      { id: "2", label: "dev-box" },
      { id: "3", label: "DEV BOX" },
      { id: "4", label: long },
      { id: "5", label: long },
    ]).map((m) => m.name);
    expect(names.slice(0, 3)).toEqual(["dev-box", "dev-box-2", "dev-box-3"]);
    expect(names[4]).toBe(`${"x".repeat(61)}-2`);
  });

  it("checks a rename against the other machines' names", () => {
    const gateways = [
      { id: "p2p:a", label: "Laptop", addr: "a" },
      { id: "p2p:b", label: "Desk", addr: "b" },
    ];
    expect(validateMachineName(gateways, "p2p:a", "  ")).toBe("A machine needs a name.");
    expect(validateMachineName(gateways, "p2p:a", "DESK")).toBe("Another machine is already desk.kest.");
    expect(validateMachineName(gateways, "p2p:a", "laptop")).toBeUndefined();
  });
});

describe("the merged host list", () => {
  const local = { id: "local", alias: "local", label: "This machine", kind: "local" as const };
  const machine = (id: string, host_id: string, label = id) => ({ id, host_id, label, relays: [], online: true, last_seen_at_ms: null });
  it("lists native hosts, then saved machines, then account machines, each once, without this computer", () => {
    expect(
      mergeHosts(
        [local],
        [{ id: "p2p:a", label: "Saved A", addr: "a" }],
        [machine("a", "p2p:a", "Account A"), machine("me", "p2p:me"), machine("b", "p2p:b", "B")],
        "me",
      ),
    ).toEqual([
      local,
      { id: "p2p:a", alias: "a", label: "Saved A", kind: "p2p" },
      { id: "p2p:b", alias: "b", label: "B", kind: "p2p" },
    ]);
  });
});

describe("saved machines", () => {
  let local: FakeStorage;
  let saved: typeof import("./savedGateways");
  let conn: typeof import("../../platform/connection/store");
  const PAIRED = pairingOf({ id: "bbb", relays: [], token: "t" });

  async function load(stored?: unknown) {
    ({ local } = installFakeStorage());
    if (stored !== undefined) local.data.set("gw.gateways", JSON.stringify(stored));
    vi.resetModules();
    saved = await import("./savedGateways");
    conn = await import("../../platform/connection/store");
  }
  const stored = () => JSON.parse(local.data.get("gw.gateways") ?? "null");

  beforeEach(async () => {
    await load();
    shell().handle("pairing_save", () => null);
    shell().handle("host_forget", () => null);
    shell().handle("gw_connect_p2p", () => null);
  });

  it("keeps only valid entries, moves their pairing strings aside and shows a DNS name as the label", async () => {
    await load([
      { id: "p2p:aaa", label: "A", addr: "aaa", pairedAt: 5 },
      { id: "ssh-host", label: "No pairing, not p2p", addr: "x" },
      { id: "p2p:bbb", label: "B", addr: "bbb", pairing: ` ${PAIRED} `, dnsName: "b.example" },
      { id: "p2p:ccc", label: "Bad pairing", addr: "ccc", pairing: "kestranep2p1:%%" },
      { id: "p2p:ddd", label: 4, addr: "ddd" },
      "nonsense",
    ]);
    expect(saved.savedGateways()).toEqual([
      { id: "p2p:aaa", label: "A", addr: "aaa", pairedAt: 5 },
      { id: "p2p:bbb", label: "b.example", addr: "bbb" },
    ]);
    expect(saved.hasPendingPairing("p2p:bbb")).toBe(true);
  });

  it("hands pending pairings over once, and keeps the ones that failed in gw.gateways", async () => {
    await load([{ id: "p2p:bbb", label: "B", addr: "bbb", pairing: PAIRED }]);
    shell().handle("pairing_save", () => {
      throw "the pairings file is read-only";
    });
    await expect(saved.connectPeerHost("p2p:bbb")).rejects.toBe("the pairings file is read-only");
    expect(shell().callsOf("gw_connect_p2p")).toEqual([]);
    expect(stored()[0].pairing).toBe(PAIRED);

    shell().handle("pairing_save", () => null);
    await Promise.all([saved.flushPendingPairings(), saved.flushPendingPairings()]);
    expect(shell().callsOf("pairing_save")).toHaveLength(2);
    expect(stored()).toEqual([{ id: "p2p:bbb", label: "B", addr: "bbb" }]);
    await saved.connectPeerHost("p2p:bbb");
    expect(shell().callsOf("pairing_save")).toHaveLength(2);
    expect(shell().callsOf("gw_connect_p2p")).toEqual([{ hostId: "p2p:bbb" }]);
  });

  it("pairing an already saved machine again keeps the user's label", async () => {
    await saved.addSavedGateway({ id: "p2p:aaa", label: "My laptop", addr: "aaa" });
    await saved.addSavedGateway({ id: "p2p:aaa", label: "aaa…", addr: "aaa" }, PAIRED);
    expect(saved.savedGateways().map((g) => g.label)).toEqual(["My laptop"]);
    expect(shell().callsOf("pairing_save")).toEqual([{ hostId: "p2p:aaa", pairing: PAIRED }]);
  });

  it("an undone removal puts the machine back after the others and forgets nothing", async () => {
    vi.useFakeTimers();
    await saved.addSavedGateway({ id: "p2p:aaa", label: "A", addr: "aaa" });
    await saved.addSavedGateway({ id: "p2p:bbb", label: "B", addr: "bbb" });
    const undo = saved.removeSavedGatewayUndoably("p2p:aaa", 6500);
    expect(saved.savedGateways().map((g) => g.id)).toEqual(["p2p:bbb"]);
    undo?.();
    await vi.advanceTimersByTimeAsync(7000);
    expect(saved.savedGateways().map((g) => g.id)).toEqual(["p2p:bbb", "p2p:aaa"]);
    expect(shell().callsOf("host_forget")).toEqual([]);
    vi.useRealTimers();
  });

  it("a removal forgets the machine on the native side after the Undo time", async () => {
    vi.useFakeTimers();
    await saved.addSavedGateway({ id: "p2p:aaa", label: "A", addr: "aaa" });
    conn.updateConnection("p2p:aaa", () => ({ connected: true, healthy: true }));
    saved.removeSavedGatewayUndoably("p2p:aaa", 6500);
    await vi.advanceTimersByTimeAsync(6499);
    expect(shell().callsOf("host_forget")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(shell().callsOf("host_forget")).toEqual([{ hostId: "p2p:aaa" }]);
    expect(conn.connectionStore.getState().conn["p2p:aaa"]).toBeUndefined();
    vi.useRealTimers();
  });

  // Leaving the page during the Undo time used to drop the machine from the list while the native
  // side kept it and kept dialling it.
  it("a page that goes away during the Undo time still forgets the machine", async () => {
    vi.useFakeTimers();
    await saved.addSavedGateway({ id: "p2p:aaa", label: "A", addr: "aaa" });
    const undo = saved.removeSavedGatewayUndoably("p2p:aaa", 6500);
    window.dispatchEvent(new Event("pagehide"));
    await vi.advanceTimersByTimeAsync(0);
    expect(shell().callsOf("host_forget")).toEqual([{ hostId: "p2p:aaa" }]);
    // Sent so that it outlives the page that is going away.
    expect(shell().calls.filter((c) => c.cmd === "host_forget").map((c) => c.options)).toEqual([{ keepalive: true }]);
    // Nothing is forgotten twice, and Undo has nothing left to undo.
    await vi.advanceTimersByTimeAsync(7000);
    undo?.();
    expect(shell().callsOf("host_forget")).toHaveLength(1);
    expect(saved.savedGateways()).toEqual([]);
    vi.useRealTimers();
  });

  it.each([
    { name: "after the Undo time", remove: async () => void saved.removeSavedGatewayUndoably("p2p:aaa", 6500), settle: 7000 },
    { name: "at once", remove: () => saved.removeSavedGateway("p2p:aaa").catch(() => {}), settle: 0 },
  ])("a machine the native side refuses to forget stays listed, $name", async ({ remove, settle }) => {
    vi.useFakeTimers();
    await saved.addSavedGateway({ id: "p2p:aaa", label: "A", addr: "aaa" });
    conn.updateConnection("p2p:aaa", () => ({ connected: true, healthy: true }));
    shell().handle("host_forget", () => {
      throw { type: "io", message: "could not remove the token file" };
    });
    await remove();
    await vi.advanceTimersByTimeAsync(settle);
    expect(shell().callsOf("host_forget")).toEqual([{ hostId: "p2p:aaa" }]);
    expect(saved.savedGateways().map((g) => g.id)).toEqual(["p2p:aaa"]);
    expect(conn.connectionStore.getState().conn["p2p:aaa"]).toBeDefined();
    vi.useRealTimers();
  });

  it("a refused removal after the Undo time says so", async () => {
    const { Toaster } = await import("../../platform/toast");
    render(createElement(Toaster));
    await saved.addSavedGateway({ id: "p2p:aaa", label: "Laptop", addr: "aaa" });
    shell().handle("host_forget", () => {
      throw { type: "io", message: "could not remove the token file" };
    });
    saved.removeSavedGatewayUndoably("p2p:aaa", 0);
    expect(await screen.findByText("Couldn’t remove Laptop: could not remove the token file")).toBeInTheDocument();
    expect(saved.savedGateways().map((g) => g.id)).toEqual(["p2p:aaa"]);
  });

  it("removing a machine that is not saved forgets it at once", async () => {
    expect(saved.removeSavedGatewayUndoably("p2p:zzz", 6500)).toBeUndefined();
    await new Promise((done) => setTimeout(done, 0));
    expect(shell().callsOf("host_forget")).toEqual([{ hostId: "p2p:zzz" }]);
  });
});
