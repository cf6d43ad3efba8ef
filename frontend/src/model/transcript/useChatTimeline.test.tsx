import { act, renderHook, waitFor } from "@testing-library/react";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answerGateway, gatewayRequests, type GatewayParams, type GatewayTable } from "../../test/gatewayTable";
import { shell } from "../../test/shellDouble";
import { agentText, completed, item, records, started, textDelta, userText } from "./testing";
import type { ItemEntry, TimelineEntry } from "./types";

type Params = GatewayParams;

let hook: typeof import("./useChatTimeline");
let cache: typeof import("./cache");
let timeline: typeof import("./timeline");
let gateway: GatewayTable;

beforeEach(async () => {
  vi.resetModules();
  vi.stubGlobal("indexedDB", new IDBFactory());
  gateway = answerGateway({
    "session.attach": (p) => ({ subscription_id: p.subscription_id }),
    "session.detach": () => ({}),
    "session.get": (p) => ({ session: { id: p.session_id, title: "From the machine", agent_info: { id: "x" } } }),
    "capabilities.get": () => ({ capabilities: { steer: true } }),
  });
  hook = await import("./useChatTimeline");
  cache = await import("./cache");
  timeline = await import("./timeline");
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const requests = gatewayRequests;

function mount(connected = true, links?: Parameters<typeof hook.useChatTimeline>[4]) {
  return renderHook(({ connected: c }) => hook.useChatTimeline("local", "s1", true, c, links), { initialProps: { connected } });
}

function subscriptionId(): string {
  const attach = requests("session.attach").at(-1);
  if (attach === undefined) throw new Error("no attach sent");
  return attach.subscription_id as string;
}

async function notify(method: string, params: Params, host = "local") {
  await act(async () => {
    shell().push(shell().channelOf("gw_events_register", "channel"), [{ host_id: host, method, params: { subscription_id: subscriptionId(), ...params } }]);
  });
}

const snapshot = (items: unknown[], seq: number, meta: Params = { state: "idle" }) => notify("snapshot", { event_seq: seq, session: { items, meta } });
const event = (seq: number, payload: unknown) => notify("event", { seq, event: { seq, at_ms: seq * 1000, payload } });
const texts = (entries: readonly TimelineEntry[]) =>
  entries.map((e) => ((e as ItemEntry).payload?.content as Array<{ text: string }> | undefined)?.map((c) => c.text).join("") ?? e.kind);

describe("attaching", () => {
  it("attaches with its own full subscription and fetches the session record and capabilities", async () => {
    const { result } = mount();
    await waitFor(() => expect(result.current.capabilities).toEqual({ steer: true }));
    expect(requests("session.attach")).toEqual([{ subscription_id: expect.any(String), session_id: "s1", level: "full", tail_items: 300 }]);
    expect(result.current.meta?.title).toBe("From the machine");
    expect(requests("session.get")).toEqual([{ session_id: "s1" }]);
  });

  it("a failed attach is shown and sent again when the machine reconnects", async () => {
    gateway["session.attach"] = () => {
      throw { type: "not_connected", host_id: "local", message: "This machine is not connected." };
    };
    const { result, rerender } = mount();
    await waitFor(() => expect(result.current.connectError).toBe("This machine is not connected."));
    gateway["session.attach"] = (p) => ({ subscription_id: p.subscription_id });
    rerender({ connected: false });
    rerender({ connected: true });
    await waitFor(() => expect(requests("session.attach")).toHaveLength(2));
    await waitFor(() => expect(result.current.connectError).toBeNull());
  });

  it.each([
    { name: "nothing streaming: from the cursor", streaming: false, since: 10 },
    { name: "an item still streaming: the whole tail", streaming: true, since: undefined },
  ])("re-attach after a reconnect, $name", async ({ streaming, since }) => {
    const restored = timeline.applyEvents(timeline.emptyTimeline(), records([streaming ? started("a", agentText("x")) : completed("a", agentText("x"))]));
    cache.recentTranscripts.write("local", "s1", { timeline: restored, meta: null, lastSeq: 10, savedAtMs: 5 });
    const { rerender } = mount(false);
    expect(requests("session.attach")).toEqual([]);
    rerender({ connected: true });
    await waitFor(() => expect(requests("session.attach")).toHaveLength(1));
    expect(requests("session.attach")[0]?.since_seq).toBe(since);
  });

  it("detaches on unmount and reports the viewed position", async () => {
    const onViewed = vi.fn();
    const { unmount } = mount(true, { onViewed });
    await waitFor(() => expect(requests("session.attach")).toHaveLength(1));
    await snapshot([item("u", userText("q"))], 12);
    unmount();
    expect(requests("session.detach")).toEqual([{ subscription_id: expect.any(String) }]);
    expect(onViewed).toHaveBeenLastCalledWith(12);
  });
});

describe("notifications", () => {
  it("batches events for 33 ms into one step, and ignores other subscriptions and machines", async () => {
    const onNotification = vi.fn();
    const { result } = mount(true, { onNotification });
    await waitFor(() => expect(requests("session.attach")).toHaveLength(1));
    // Only now: the batch timer must not fire on its own between the events below.
    vi.useFakeTimers();
    await snapshot([item("a", agentText("He"), { streaming: true })], 1);
    const afterSnapshot = result.current.timeline;
    await event(2, textDelta("a", "l"));
    await event(3, textDelta("a", "lo"));
    await act(async () => {
      shell().push(shell().channelOf("gw_events_register", "channel"), [
        { host_id: "local", method: "event", params: { subscription_id: "someone-else", seq: 4, event: { payload: textDelta("a", "X") } } },
        { host_id: "p2p:other", method: "event", params: { subscription_id: subscriptionId(), seq: 4, event: { payload: textDelta("a", "Y") } } },
      ]);
    });
    expect(result.current.timeline).toBe(afterSnapshot);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(40);
    });
    expect(texts(result.current.timeline.entries)).toEqual(["Hello"]);
    expect(result.current.seq).toBe(3);
    expect(onNotification).toHaveBeenCalledTimes(3);
    expect(onNotification.mock.calls[0]?.[1].title()).toBe("From the machine");
  });

  it("attaches again from its position when the native side dropped events of its machine", async () => {
    mount();
    await waitFor(() => expect(requests("session.attach")).toHaveLength(1));
    const id = subscriptionId();
    await snapshot([item("a", agentText("done"))], 5);
    const drop = (host: string) =>
      act(async () => {
        shell().push(shell().channelOf("gw_events_register", "channel"), [{ host_id: host, method: "gateway.events_dropped", params: { count: 2 } }]);
      });
    await drop("p2p:other");
    await drop("");
    await waitFor(() => expect(requests("session.attach")).toHaveLength(2));
    await drop("local");
    await waitFor(() => expect(requests("session.attach")).toHaveLength(3));
    expect(requests("session.attach").slice(1)).toEqual([
      { subscription_id: id, session_id: "s1", level: "full", tail_items: 300, since_seq: 5 },
      { subscription_id: id, session_id: "s1", level: "full", tail_items: 300, since_seq: 5 },
    ]);
  });

  it("a snapshot drops the buffered events it covers and applies the rest after it", async () => {
    const { result } = mount();
    await waitFor(() => expect(requests("session.attach")).toHaveLength(1));
    // Only now: the batch timer must not fire on its own between the events below.
    vi.useFakeTimers();
    await snapshot([item("a", agentText(""), { streaming: true })], 1);
    await event(2, textDelta("a", "covered "));
    await event(3, textDelta("a", "kept"));
    await snapshot([item("a", agentText("covered "), { streaming: true })], 2);
    expect(texts(result.current.timeline.entries)).toEqual(["covered kept"]);
    expect(result.current.seq).toBe(3);
  });

  it("a detached notification with session_gone ends the chat", async () => {
    const { result } = mount();
    await waitFor(() => expect(requests("session.attach")).toHaveLength(1));
    await notify("detached", { reason: "session_gone" });
    expect([result.current.detachedReason, result.current.terminal]).toEqual(["session_gone", true]);
  });

  it("capabilities are fetched again after a batch that changes the model", async () => {
    const { result } = mount();
    await waitFor(() => expect(result.current.capabilities).not.toBeNull());
    await notify("replay", { high_water_seq: 3, events: records([{ type: "session_model", model: "m2" }]) });
    await waitFor(() => expect(requests("capabilities.get")).toHaveLength(2));
    expect(result.current.timeline.model).toBe("m2");
  });
});

describe("restoring an offline chat", () => {
  const historyOf = (lastSeq: number) => ({
    meta: { id: "s1", title: "From history" },
    events: records([completed("u", userText("from history"))]),
    last_seq: lastSeq,
    synced_at_ms: 777,
    unlisted_ms: null,
  });
  const storeCopy = (lastSeq: number) =>
    cache.saveTranscript(
      "local",
      "s1",
      timeline.toCachedTimeline(timeline.applyEvents(timeline.emptyTimeline(), records([completed("u", userText("from the cache"))]))),
      { id: "s1", title: "From the cache" },
      lastSeq,
    );

  it.each([
    { name: "a newer local copy wins over the cached transcript", history: 20, cached: 10, text: "from history", savedAt: 777 },
    { name: "an older local copy loses to the cached transcript", history: 5, cached: 10, text: "from the cache", savedAt: "stored" },
  ])("$name", async ({ history, cached, text, savedAt }) => {
    await storeCopy(cached);
    shell().handle("history_read", () => historyOf(history));
    const { result } = mount(false);
    await waitFor(() => expect(result.current.timeline.entries).toHaveLength(1));
    expect(texts(result.current.timeline.entries)).toEqual([text]);
    const stored = await cache.loadTranscript("local", "s1");
    expect(result.current.cachedAtMs).toBe(savedAt === "stored" ? stored?.savedAtMs : savedAt);
  });

  it("reads the local copy even when the chat is in the memory cache, and shows the newer one", async () => {
    const hot = timeline.applyEvents(timeline.emptyTimeline(), records([completed("u", userText("hot"))]));
    cache.recentTranscripts.write("local", "s1", { timeline: hot, meta: null, lastSeq: 3, savedAtMs: 1 });
    shell().handle("history_read", () => historyOf(9));
    const { result } = mount(false);
    expect(texts(result.current.timeline.entries)).toEqual(["hot"]);
    await waitFor(() => expect(texts(result.current.timeline.entries)).toEqual(["from history"]));
    expect(result.current.seq).toBe(9);
  });

  it("does not read the local copy of a connected machine", async () => {
    shell().handle("history_read", () => historyOf(50));
    const { result } = mount(true);
    await waitFor(() => expect(result.current.capabilities).not.toBeNull());
    expect(shell().callsOf("history_read")).toEqual([]);
  });

  it("a build without local history opens the chat empty, waiting for its machine", async () => {
    shell().handle("history_read", () => {
      throw "This is not available in this build yet.";
    });
    const { result } = mount(false);
    await waitFor(() => expect(shell().callsOf("history_read")).toHaveLength(1));
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current.timeline.entries).toEqual([]);
  });

  it("live data wins over a restore that finishes later", async () => {
    let release: (value: unknown) => void = () => {};
    shell().handle("history_read", () => new Promise((resolve) => (release = resolve)));
    const { result, rerender } = mount(false);
    rerender({ connected: true });
    await waitFor(() => expect(requests("session.attach")).toHaveLength(1));
    await snapshot([item("live", userText("live"))], 100);
    await act(async () => release(historyOf(500)));
    expect(texts(result.current.timeline.entries)).toEqual(["live"]);
  });
});

describe("saving", () => {
  it("closing the chat while the agent runs saves the transcript on the way out, not before", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { unmount } = mount();
    await waitFor(() => expect(requests("session.attach")).toHaveLength(1));
    await snapshot([item("a", agentText("working"), { streaming: true })], 4, { state: "running" });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3000);
    });
    expect(await cache.loadTranscript("local", "s1")).toBeNull();
    unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    await waitFor(async () => expect((await cache.loadTranscript("local", "s1"))?.lastSeq).toBe(4));
  });

  it("an idle chat is saved 1.5 s after its last change", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    mount();
    await waitFor(() => expect(requests("session.attach")).toHaveLength(1));
    await snapshot([item("u", userText("q"))], 4);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1600);
    });
    await waitFor(async () => expect((await cache.loadTranscript("local", "s1"))?.lastSeq).toBe(4));
  });

  it("a deleted chat is not written back into the caches by its open screen", async () => {
    const { unmount } = mount();
    await waitFor(() => expect(requests("session.attach")).toHaveLength(1));
    await snapshot([item("u", userText("q"))], 4);
    expect(cache.recentTranscripts.read("local", "s1")).toBeDefined();
    await act(async () => cache.forgetTranscript("local", "s1"));
    await event(5, { type: "notice", level: "info", message: "still open" });
    await act(async () => {
      await new Promise((done) => setTimeout(done, 60));
    });
    unmount();
    await act(async () => {
      await new Promise((done) => setTimeout(done, 20));
    });
    expect(cache.recentTranscripts.read("local", "s1")).toBeUndefined();
    expect(await cache.loadTranscript("local", "s1")).toBeNull();
  });
});

describe("earlier pages", () => {
  it("two requests for the same page send one; a failure holds new ones back for 2 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let fail = true;
    gateway["session.items"] = (p) => {
      if (fail) throw { type: "timeout", host_id: "local", ms: 8000 };
      return { start: 0, items: [item("i0", userText("zero")), item("i1", agentText("one"))], messages: [], before: p.before };
    };
    const { result } = mount();
    await waitFor(() => expect(requests("session.attach")).toHaveLength(1));
    await notify("snapshot", { event_seq: 1, session: { items_before: 2, items: [item("i2", userText("two"))] } });
    act(() => {
      result.current.fetchOlder();
      result.current.fetchOlder();
    });
    await waitFor(() => expect(result.current.older).toBe("failed"));
    expect(requests("session.items")).toEqual([{ session_id: "s1", before: 2, max_items: 300 }]);
    fail = false;
    act(() => result.current.fetchOlder());
    expect(requests("session.items")).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2100);
    });
    act(() => result.current.fetchOlder());
    await waitFor(() => expect(result.current.older).toBe("ready"));
    act(() => result.current.applyOlder());
    expect(texts(result.current.timeline.entries)).toEqual(["zero", "one", "two"]);
    expect([result.current.older, result.current.hasOlder]).toEqual(["idle", false]);
  });

  it("a closed chat stays in memory without the earlier pages it showed; they load again on the next visit", async () => {
    gateway["session.items"] = (p) => ({ start: 0, items: [item("i0", userText("zero")), item("i1", agentText("one"))], messages: [], before: p.before });
    const first = mount();
    await waitFor(() => expect(requests("session.attach")).toHaveLength(1));
    await notify("snapshot", { event_seq: 1, session: { items_before: 2, items: [item("i2", userText("two"))] } });
    act(() => first.result.current.fetchOlder());
    await waitFor(() => expect(first.result.current.older).toBe("ready"));
    act(() => first.result.current.applyOlder());
    expect(texts(first.result.current.timeline.entries)).toEqual(["zero", "one", "two"]);
    first.unmount();

    const again = mount();
    expect(texts(again.result.current.timeline.entries)).toEqual(["two"]);
    expect([again.result.current.restoredFromHotCache, again.result.current.hasOlder, again.result.current.seq]).toEqual([true, true, 1]);
    await waitFor(() => expect(requests("session.attach")).toHaveLength(2));
    act(() => again.result.current.fetchOlder());
    await waitFor(() => expect(again.result.current.older).toBe("ready"));
    act(() => again.result.current.applyOlder());
    expect(texts(again.result.current.timeline.entries)).toEqual(["zero", "one", "two"]);
    expect(requests("session.items").map((p) => p.before)).toEqual([2, 2]);
  });

  it("loadAllOlder pages back to the start and resolves with every entry", async () => {
    gateway["session.items"] = (p) => {
      const before = p.before as number;
      const start = Math.max(0, before - 2);
      return { start, items: Array.from({ length: before - start }, (_, k) => item(`i${start + k}`, userText(`m${start + k}`))), messages: [] };
    };
    const { result } = mount();
    await waitFor(() => expect(requests("session.attach")).toHaveLength(1));
    await notify("snapshot", { event_seq: 1, session: { items_before: 5, items: [item("i5", userText("m5"))] } });
    let all: readonly TimelineEntry[] | undefined;
    await act(async () => {
      all = await result.current.loadAllOlder();
    });
    expect(texts(all ?? [])).toEqual(["m0", "m1", "m2", "m3", "m4", "m5"]);
    expect(requests("session.items").map((p) => p.before)).toEqual([5, 3, 1]);
  });
});
