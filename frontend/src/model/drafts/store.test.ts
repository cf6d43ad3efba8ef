import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeStorage, type FakeStorage } from "../../test/fakeStorage";
import { createDraftsStore, readStoredDrafts, recalledCaret, rememberCaret } from "./store";

const fileMention = (start: number, path: string) => ({
  start,
  end: start + path.length + 1,
  token: `@${path}`,
  hostId: "local",
  reference: { type: "file_reference" as const, workspace_path: "/w", path },
});

describe("reading stored drafts", () => {
  it.each([
    { name: "not an object", value: ["a"], drafts: {}, mentions: {} },
    { name: "an older text with an image placeholder", value: { k: "look  [img:3] here " }, drafts: { k: "look   here " }, mentions: {} },
    { name: "only a placeholder", value: { k: "[img:12]" }, drafts: {}, mentions: {} },
    { name: "text with a valid mention", value: { k: { text: "see @a.ts", mentions: [fileMention(4, "a.ts")] } }, drafts: { k: "see @a.ts" }, mentions: { k: [fileMention(4, "a.ts")] } },
    { name: "a mention that no longer matches is dropped, the text kept", value: { k: { text: "see @b.ts", mentions: [fileMention(4, "a.ts")] } }, drafts: { k: "see @b.ts" }, mentions: {} },
    { name: "entries of other shapes are dropped", value: { a: 5, b: { mentions: [] }, c: null }, drafts: {}, mentions: {} },
  ])("$name", ({ value, drafts, mentions }) => {
    expect(readStoredDrafts(value)).toEqual({ drafts, mentions });
  });
});

describe("the drafts store", () => {
  let local: FakeStorage;
  beforeEach(() => {
    ({ local } = installFakeStorage());
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it("writes texts, with mentions only where there are some, 300 ms after the last change", () => {
    const store = createDraftsStore("test.drafts");
    store.getState().setDraft("h:1", "plain");
    store.getState().setDraft("h:2", "see @a.ts", [fileMention(4, "a.ts")]);
    vi.advanceTimersByTime(299);
    expect(local.data.has("test.drafts")).toBe(false);
    vi.advanceTimersByTime(1);
    expect(JSON.parse(local.data.get("test.drafts") ?? "null")).toEqual({
      "h:1": "plain",
      "h:2": { text: "see @a.ts", mentions: [fileMention(4, "a.ts")] },
    });
    // A reload reads them back.
    const again = createDraftsStore("test.drafts");
    expect(again.getState().drafts).toEqual({ "h:1": "plain", "h:2": "see @a.ts" });
    expect(again.getState().mentions["h:2"]).toHaveLength(1);
  });

  it("lets mentions follow an edit and removes keys that become empty", () => {
    const store = createDraftsStore("test.drafts");
    store.getState().setDraft("k", "see @a.ts", [fileMention(4, "a.ts")]);
    store.getState().setDraft("k", "Please see @a.ts");
    expect(store.getState().mentions.k?.[0]?.start).toBe(11);
    store.getState().setDraft("k", "Please see @a.s");
    expect("k" in store.getState().mentions).toBe(false);
    store.getState().setDraft("k", "");
    expect("k" in store.getState().drafts).toBe(false);
  });

  it("puts a refused message in front of what was typed meanwhile, attachments first with new ids", () => {
    const store = createDraftsStore("test.drafts");
    store.getState().setDraft("k", "more @b.ts", [fileMention(5, "b.ts")]);
    store.getState().updateAttachments("k", () => [{ id: 900, media_type: "image/png", base64: "B", name: "new.png" }]);
    store.getState().mergeDraft("k", "first @a.ts", [{ media_type: "image/png", base64: "A", name: "old.png" }], [fileMention(6, "a.ts")]);
    const state = store.getState();
    expect(state.drafts.k).toBe("first @a.ts\nmore @b.ts");
    expect(state.mentions.k?.map((m) => state.drafts.k?.slice(m.start, m.end))).toEqual(["@a.ts", "@b.ts"]);
    expect(state.attachments.k?.map((a) => a.name)).toEqual(["old.png", "new.png"]);
    const ids = state.attachments.k?.map((a) => a.id) ?? [];
    expect(new Set(ids).size).toBe(2);
    expect(ids[0]).not.toBe(900);
  });

  it("drops the key when the last attachment goes, and ignores an update that changes nothing", () => {
    const store = createDraftsStore("test.drafts");
    store.getState().updateAttachments("k", () => [{ id: 1, media_type: "image/png", base64: "A", name: "a.png" }]);
    const before = store.getState();
    store.getState().updateAttachments("k", (list) => list);
    expect(store.getState()).toBe(before);
    store.getState().updateAttachments("k", () => []);
    expect("k" in store.getState().attachments).toBe(false);
  });

  it("never stores attachments or destinations", () => {
    const store = createDraftsStore("test.drafts");
    store.getState().updateAttachments("k", () => [{ id: 1, media_type: "image/png", base64: "A", name: "a.png" }]);
    store.getState().setDestination("k", { handle: "h", title: "T", agent_id: "a", machine_name: null });
    store.storage.flush();
    vi.advanceTimersByTime(300);
    expect(JSON.parse(local.data.get("test.drafts") ?? "{}")).toEqual({});
  });
});

describe("caret memory", () => {
  it("clamps a remembered selection to the text, and defaults to the end", () => {
    rememberCaret("c:1", [4, 9]);
    expect(recalledCaret("c:1", 6)).toEqual([4, 6]);
    expect(recalledCaret("c:none", 3)).toEqual([3, 3]);
  });
});
