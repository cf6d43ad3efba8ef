import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeStorage, type FakeStorage } from "../../test/fakeStorage";

let local: FakeStorage;
beforeEach(() => {
  ({ local } = installFakeStorage());
  vi.resetModules();
});

const load = () => import("./stores");

describe("size stores", () => {
  const rows = [
    { name: "too wide is clamped", stored: "1000", width: 480 },
    { name: "too narrow is clamped", stored: "12", width: 200 },
    { name: "fractions are rounded", stored: "300.6", width: 301 },
    { name: "text is not a number", stored: '"300"', width: 248 },
    { name: "broken JSON", stored: "{", width: 248 },
    { name: "nothing stored", stored: null, width: 248 },
  ];
  it.each(rows)("$name", async ({ stored, width }) => {
    if (stored !== null) local.data.set("gw.sidebarWidth", stored);
    const { sidebarWidthStore } = await load();
    expect(sidebarWidthStore.getState().width).toBe(width);
  });

  it("a drag changes the width without writing until it ends; reset writes the initial width", async () => {
    const { sidePanelWidthStore } = await load();
    sidePanelWidthStore.getState().setWidth(150);
    expect(sidePanelWidthStore.getState().width).toBe(260);
    sidePanelWidthStore.getState().setWidth(512.4);
    expect(local.data.has("gw.sidePanelWidth")).toBe(false);
    sidePanelWidthStore.getState().save();
    expect(local.data.get("gw.sidePanelWidth")).toBe("512");
    sidePanelWidthStore.getState().reset();
    expect(local.data.get("gw.sidePanelWidth")).toBe("280");
  });
});

describe("the open/closed flags", () => {
  it("the sidebar reopens after a reload when the last stored value was true, though close was called", async () => {
    local.data.set("gw.sidebarOpen", "true");
    const { createSidebarStore } = await load();
    const sidebar = createSidebarStore(false);
    sidebar.getState().close();
    expect(sidebar.getState().open).toBe(false);
    expect(createSidebarStore(false).getState().open).toBe(true);
    sidebar.getState().toggle();
    expect(local.data.get("gw.sidebarOpen")).toBe("true");
    sidebar.getState().toggle();
    expect(createSidebarStore(false).getState().open).toBe(false);
  });

  it.each([
    { stored: null, phone: false, open: true },
    { stored: null, phone: true, open: false },
    { stored: "false", phone: false, open: false },
    { stored: "yes", phone: false, open: false },
  ])("sidebar stored $stored on a phone: $phone", async ({ stored, phone, open }) => {
    if (stored !== null) local.data.set("gw.sidebarOpen", stored);
    const { createSidebarStore } = await load();
    expect(createSidebarStore(phone).getState().open).toBe(open);
  });

  it("the side panel overlay writes false when it is closed while open", async () => {
    local.data.set("gw.sidePanelOverlayOpen", "true");
    const { createSidePanelOverlayStore } = await load();
    const panel = createSidePanelOverlayStore();
    expect(panel.getState().open).toBe(true);
    panel.getState().close();
    expect(local.data.get("gw.sidePanelOverlayOpen")).toBe("false");
    const writes = local.writes.get("gw.sidePanelOverlayOpen");
    panel.getState().close();
    expect(local.writes.get("gw.sidePanelOverlayOpen")).toBe(writes);
  });
});

describe("port settings", () => {
  it.each([
    { name: "cleans and sorts", ports: [8080, 0, 8080, 3000, 70000], stored: [3000, 8080] },
    { name: "drops fractions and text", ports: [1.5, "22", 22, 65535], stored: [22, 65535] },
    { name: "an empty list removes the host", ports: [], stored: undefined },
    { name: "a list of nothing usable removes the host", ports: [-1, 65536], stored: undefined },
  ])("setIgnored $name", async ({ ports, stored }) => {
    const { portSettings } = await load();
    portSettings.getState().setIgnored("other", [1]);
    portSettings.getState().setIgnored("local", ports as number[]);
    const written = JSON.parse(local.data.get("gw.ports") ?? "{}");
    expect(written.ignored.local).toEqual(stored);
    expect(written.ignored.other).toEqual([1]);
  });

  it("repairs what it reads entry by entry", async () => {
    local.data.set(
      "gw.ports",
      JSON.stringify({ autoForward: "no", ignored: { local: [3000, 3000, 0], gone: [], odd: "8080", p2p: [22] } }),
    );
    const { portSettings } = await load();
    expect(portSettings.getState().autoForward).toBe(true);
    expect(portSettings.getState().ignored).toEqual({ local: [3000], p2p: [22] });
  });
});

describe("first-run and account flags", () => {
  it("ignore stored values that are not booleans", async () => {
    local.data.set("gw.onboarded", '"true"');
    local.data.set("gw.accountMachineOpened", "true");
    const { onboardedStore, accountMachineOpenedStore, clearAccountMachineOpened } = await load();
    expect(onboardedStore.getState().onboarded).toBe(false);
    expect(accountMachineOpenedStore.getState().opened).toBe(true);
    onboardedStore.getState().markOnboarded();
    expect(local.data.get("gw.onboarded")).toBe("true");
    clearAccountMachineOpened();
    expect(local.data.has("gw.accountMachineOpened")).toBe(false);
    expect(accountMachineOpenedStore.getState().opened).toBe(false);
  });
});

describe("a delayed write", () => {
  it("joins a burst into one write of the last state, and is carried out when the page is left", async () => {
    vi.useFakeTimers();
    try {
      const { persistedStore } = await import("./persisted");
      const drafts = persistedStore("hgw.test.v1", { text: "" }, (set) => ({ type: (text: string) => set({ text }) }), {
        toBare: (s) => s.text,
        fromBare: (v) => (typeof v === "string" ? { text: v } : {}),
        writeDelayMs: 300,
      });
      for (const text of ["h", "he", "hel"]) {
        drafts.getState().type(text);
        vi.advanceTimersByTime(200);
      }
      expect(local.writes.get("hgw.test.v1")).toBeUndefined();
      vi.advanceTimersByTime(100);
      expect(local.writes.get("hgw.test.v1")).toBe(1);
      expect(local.data.get("hgw.test.v1")).toBe('"hel"');

      drafts.getState().type("hello");
      window.dispatchEvent(new Event("pagehide"));
      expect(local.data.get("hgw.test.v1")).toBe('"hello"');

      drafts.getState().type("gone");
      drafts.storage.remove();
      vi.advanceTimersByTime(1000);
      expect(local.data.has("hgw.test.v1")).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
