import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { View } from "../../model/nav/views";
import { createPresence, PRESENCE_HEARTBEAT_MS } from "./presence";

const chat = (sessionId: string): View => ({ kind: "chat", hostId: "box", sessionId });

function recorder() {
  const sent: string[] = [];
  const presence = createPresence(({ sessionId }, foreground) => sent.push(`${sessionId}:${foreground}`));
  return { sent, presence };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("presence", () => {
  it("switching chats sends false for the old one, then true for the new one and its heartbeat", () => {
    const { sent, presence } = recorder();
    presence.update(chat("A"), true);
    presence.update(chat("B"), true);
    expect(sent).toEqual(["A:true", "A:false", "B:true"]);
    vi.advanceTimersByTime(PRESENCE_HEARTBEAT_MS * 2);
    expect(sent).toEqual(["A:true", "A:false", "B:true", "B:true", "B:true"]);
    presence.dispose();
  });

  it("blurring sends false once and stops the heartbeat; refocusing sends true at once", () => {
    const { sent, presence } = recorder();
    presence.update(chat("A"), true);
    presence.update(chat("A"), false);
    vi.advanceTimersByTime(PRESENCE_HEARTBEAT_MS * 3);
    expect(sent).toEqual(["A:true", "A:false"]);
    presence.update(chat("A"), true);
    expect(sent.at(-1)).toBe("A:true");
    presence.dispose();
  });

  it("leaving the chats for another screen sends false and nothing more", () => {
    const { sent, presence } = recorder();
    presence.update(chat("A"), true);
    presence.update({ kind: "options" }, true);
    vi.advanceTimersByTime(PRESENCE_HEARTBEAT_MS * 2);
    expect(sent).toEqual(["A:true", "A:false"]);
  });
});
