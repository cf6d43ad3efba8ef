import { act, renderHook, waitFor } from "@testing-library/react";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answerGateway, gatewayRequests } from "../../test/gatewayTable";
import { shell } from "../../test/shellDouble";
import { agentText, item, userText } from "./testing";
import type { ItemEntry, TimelineEntry } from "./types";

let hook: typeof import("./useChatTimeline");
let prepared: typeof import("./prepared");

beforeEach(async () => {
  vi.resetModules();
  vi.stubGlobal("indexedDB", new IDBFactory());
  answerGateway({
    "session.attach": (p) => ({ subscription_id: p.subscription_id }),
    "session.detach": () => ({}),
    "session.get": (p) => ({ session: { id: p.session_id, title: "Weather in the hills", agent_info: { id: "x" } } }),
    "capabilities.get": () => ({ capabilities: { steer: true } }),
  });
  hook = await import("./useChatTimeline");
  prepared = await import("./prepared");
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const requests = gatewayRequests;

async function snapshotTo(subscriptionId: string, items: unknown[], seq: number) {
  await act(async () => {
    shell().push(shell().channelOf("gw_events_register", "channel"), [
      { host_id: "local", method: "snapshot", params: { subscription_id: subscriptionId, event_seq: seq, session: { items, meta: { state: "running" } } } },
    ]);
  });
}

const texts = (entries: readonly TimelineEntry[]) =>
  entries.map((e) => ((e as ItemEntry).payload?.content as Array<{ text: string }> | undefined)?.map((c) => c.text).join("") ?? e.kind);

describe("a transcript started before its screen", () => {
  it("is taken over by the chat's screen: one attach, and the screen's first drawing holds what it brought", async () => {
    const onNotification = vi.fn();
    prepared.prepareLiveTranscript("local", "s1", true, { onNotification });
    await waitFor(() => expect(requests("capabilities.get")).toHaveLength(1));
    const [attach] = requests("session.attach");
    expect(attach).toEqual({ subscription_id: expect.any(String), session_id: "s1", level: "full", tail_items: 300 });
    await snapshotTo(attach?.subscription_id as string, [item("u", userText("What is the weather like?")), item("a", agentText("Sunny"), { streaming: true })], 4);
    // The page's chat state heard of it before any screen showed the chat.
    expect(onNotification).toHaveBeenCalledTimes(1);
    // A delta that came while the view changed waits for the next batch, not for the screen's second drawing.
    await act(async () => {
      shell().push(shell().channelOf("gw_events_register", "channel"), [
        {
          host_id: "local",
          method: "event",
          params: { subscription_id: attach?.subscription_id, session_id: "s1", seq: 5, event: { seq: 5, at_ms: 1, payload: { type: "item_delta", item_id: "a", delta: { type: "text", text: " all day" } } } },
        },
      ]);
    });

    const drawn: Array<readonly TimelineEntry[]> = [];
    const { result, unmount } = renderHook(() => {
      const chat = hook.useChatTimeline("local", "s1", true, true);
      drawn.push(chat.timeline.entries);
      return chat;
    });
    expect(texts(drawn[0] ?? [])).toEqual(["What is the weather like?", "Sunny all day"]);
    expect(result.current.startedAhead).toBe(true);
    expect(result.current.meta?.title).toBe("Weather in the hills");
    expect(result.current.capabilities).toEqual({ steer: true });
    expect(requests("session.attach")).toHaveLength(1);
    expect(requests("session.get")).toHaveLength(1);

    // Taken over, it is no longer ended after the wait; the screen's unmount ends it.
    vi.useFakeTimers();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(prepared.PREPARED_KEEP_MS + 1000);
    });
    expect(requests("session.detach")).toEqual([]);
    unmount();
    expect(requests("session.detach")).toEqual([{ subscription_id: attach?.subscription_id }]);
  });

  it("is ended when no screen takes it in time, and a screen opened later attaches afresh", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    prepared.prepareLiveTranscript("local", "s1", true, {});
    prepared.prepareLiveTranscript("local", "s1", true, {});
    expect(requests("session.attach")).toHaveLength(1);
    const first = requests("session.attach")[0]?.subscription_id;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(prepared.PREPARED_KEEP_MS);
    });
    expect(requests("session.detach")).toEqual([{ subscription_id: first }]);
    expect(prepared.preparedLiveTranscript("local", "s1")).toBeUndefined();
    vi.useRealTimers();

    const later = renderHook(() => hook.useChatTimeline("local", "s1", true, true));
    await waitFor(() => expect(requests("session.attach")).toHaveLength(2));
    expect(later.result.current.startedAhead).toBe(false);
    expect(requests("session.attach")[1]?.subscription_id).not.toBe(first);
  });
});
