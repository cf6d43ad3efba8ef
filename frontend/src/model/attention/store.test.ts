import { beforeEach, describe, expect, it, vi } from "vitest";
import { NEW_ENTRY, reduceAttention, type AttentionAction, type AttentionEntry } from "./store";

const entry = (fields: Partial<AttentionEntry> = {}): AttentionEntry => ({ ...NEW_ENTRY, ...fields });
const event = (type: string, seq: number, fields: Record<string, unknown> = {}, visible = false, atMs = 1000): AttentionAction => ({
  type: "event",
  payload: { type, ...fields },
  seq,
  visible,
  atMs,
});

describe("reduceAttention", () => {
  const rows: Array<{ name: string; before: AttentionEntry; action: AttentionAction; after: Partial<AttentionEntry> | "same" }> = [
    {
      name: "an accepted prompt starts the chat running",
      before: entry({ statusSeq: 4, activity: "idle", errored: true }),
      action: { type: "prompt_accepted", observedSeq: 4 },
      after: { activity: "running", errored: false },
    },
    {
      name: "a prompt accepted before newer events changes nothing",
      before: entry({ statusSeq: 5, activity: "idle" }),
      action: { type: "prompt_accepted", observedSeq: 4 },
      after: "same",
    },
    { name: "viewing raises the seen position", before: entry({ seenSeq: 2 }), action: { type: "viewed", throughSeq: 6 }, after: { seenSeq: 6 } },
    { name: "viewing an older position changes nothing", before: entry({ seenSeq: 6 }), action: { type: "viewed", throughSeq: 6 }, after: "same" },
    {
      name: "a snapshot older than the entry changes nothing",
      before: entry({ statusSeq: 9, activity: "running" }),
      action: { type: "snapshot", state: "idle", lastSeq: 8, attentionSeq: 8, pendingApprovals: 0, visible: true },
      after: "same",
    },
    {
      name: "a snapshot sets the status, keeps the higher attention, takes a newer title",
      before: entry({ statusSeq: 3, attentionSeq: 7, title: "Old", titleSeq: 2 }),
      action: { type: "snapshot", state: "requires_action", lastSeq: 8, attentionSeq: 5, pendingApprovals: 1, visible: false, title: "New" },
      after: { activity: "requires_action", statusSeq: 8, attentionSeq: 7, pendingApprovals: 1, title: "New", titleSeq: 8, seenSeq: 0 },
    },
    {
      name: "a snapshot of the visible chat marks it seen",
      before: entry({ seenSeq: 1 }),
      action: { type: "snapshot", state: "idle", lastSeq: 8, attentionSeq: 8, pendingApprovals: 0, visible: true },
      after: { seenSeq: 8, statusSeq: 8 },
    },
    {
      name: "a snapshot that says what the entry says is no change",
      before: entry({ activity: "idle", statusSeq: 8, attentionSeq: 8, pendingApprovals: 0 }),
      action: { type: "snapshot", state: "idle", lastSeq: 8, attentionSeq: 8, pendingApprovals: 0, visible: false },
      after: "same",
    },
    {
      name: "a finished turn of a hidden chat raises attention but not the seen position",
      before: entry({ statusSeq: 4, activity: "running" }),
      action: event("turn_completed", 5),
      after: { activity: "idle", statusSeq: 5, attentionSeq: 5, seenSeq: 0, errored: false, lastActivityMs: 1000 },
    },
    {
      name: "a finished turn of the visible chat is seen at once",
      before: entry({ statusSeq: 4, activity: "running" }),
      action: event("turn_completed", 5, {}, true),
      after: { attentionSeq: 5, seenSeq: 5 },
    },
    { name: "a failed turn", before: entry(), action: event("turn_failed", 2), after: { activity: "idle", errored: true, attentionSeq: 2 } },
    {
      name: "an approval request from an unknown count",
      before: entry(),
      action: event("approval_requested", 2, { request: { id: "r" } }),
      after: { activity: "requires_action", pendingApprovals: 1, attentionSeq: 2, statusSeq: 2 },
    },
    {
      name: "a resolved approval never goes below 0 and leaves the activity",
      before: entry({ activity: "running", pendingApprovals: 0, statusSeq: 2 }),
      action: event("approval_resolved", 3, { approval_id: "r" }),
      after: { activity: "running", pendingApprovals: 0, statusSeq: 3, attentionSeq: 0 },
    },
    {
      name: "a state change",
      before: entry({ activity: "running" }),
      action: event("state_changed", 3, { state: "requires_action" }),
      after: { activity: "requires_action", statusSeq: 3, attentionSeq: 0 },
    },
    {
      name: "a notice moves the activity time but not the status",
      before: entry({ activity: "running", statusSeq: 2, lastActivityMs: 10 }),
      action: event("notice", 3, {}, false, 500),
      after: { activity: "running", statusSeq: 2, lastActivityMs: 500 },
    },
    {
      name: "an old event still brings a newer title and activity time, but no status",
      before: entry({ activity: "running", statusSeq: 9, title: "T", titleSeq: 1, lastActivityMs: 10 }),
      action: event("session_title", 5, { title: "Renamed" }, false, 700),
      after: { activity: "running", statusSeq: 9, title: "Renamed", titleSeq: 5, lastActivityMs: 700 },
    },
    {
      name: "a transcript event changes nothing of the status",
      before: entry({ statusSeq: 2 }),
      action: event("agent_message", 3),
      after: "same",
    },
  ];
  it.each(rows)("$name", ({ before, action, after }) => {
    const result = reduceAttention(before, action);
    if (after === "same") expect(result).toBe(before);
    else {
      expect(result).not.toBe(before);
      expect(result).toMatchObject(after);
    }
  });
});

describe("the store and the seen queue", () => {
  let store: typeof import("./store");
  let seen: typeof import("./seen");
  let conn: typeof import("../../platform/connection/store");
  let sent: Array<{ hostId: string; params: Record<string, unknown> }>;
  let failing: boolean;

  beforeEach(async () => {
    vi.useFakeTimers();
    vi.resetModules();
    store = await import("./store");
    seen = await import("./seen");
    conn = await import("../../platform/connection/store");
    sent = [];
    failing = false;
    const { shell } = await import("../../test/shellDouble");
    shell().handle("gw_request", (args) => {
      if (args.method !== "session.set_last_seen") throw new Error(`unexpected ${String(args.method)}`);
      sent.push({ hostId: args.hostId as string, params: args.params as Record<string, unknown> });
      if (failing) throw { type: "rpc", code: -32000, message: "busy" };
      return {};
    });
    return () => vi.useRealTimers();
  });

  const up = (host: string) => conn.updateConnection(host, () => ({ connected: true, healthy: true }));
  const settle = async (ms: number) => {
    await vi.advanceTimersByTimeAsync(ms);
  };

  it("sends the highest seen position 1.5 s after a burst of views", async () => {
    up("local");
    const chat = { hostId: "local", sessionId: "a" };
    store.applyAttention(chat, { type: "viewed", throughSeq: 3 });
    store.applyAttention(chat, { type: "viewed", throughSeq: 7 });
    await settle(1400);
    expect(sent).toEqual([]);
    await settle(100);
    expect(sent).toEqual([{ hostId: "local", params: { session_id: "a", seq: 7 } }]);
  });

  it("does not send back what the list itself said was seen", async () => {
    up("local");
    store.applyListSnapshots([
      { hostId: "local", sessionId: "a", lastSeenSeq: 9, state: "idle", lastSeq: 9, attentionSeq: 9, pendingApprovals: 0, visible: false },
    ]);
    await settle(2000);
    expect(sent).toEqual([]);
    expect(store.attentionEntry({ hostId: "local", sessionId: "a" })?.seenSeq).toBe(9);
  });

  it("keeps positions of a machine that is down until it is up, and retries a failed send", async () => {
    const chat = { hostId: "p2p:x", sessionId: "a" };
    store.applyAttention(chat, { type: "viewed", throughSeq: 4 });
    await settle(2000);
    expect(sent).toEqual([]);
    failing = true;
    up("p2p:x");
    await settle(1500);
    expect(sent).toHaveLength(1);
    expect(seen.queuedSeen().get("p2p:x\u0000a")).toBe(4);
    failing = false;
    store.applyAttention(chat, { type: "viewed", throughSeq: 6 });
    await settle(1500);
    expect(sent.at(-1)).toEqual({ hostId: "p2p:x", params: { session_id: "a", seq: 6 } });
    expect(seen.queuedSeen().size).toBe(0);
  });

  it("flushes at once when the page is hidden for good", async () => {
    up("local");
    store.applyAttention({ hostId: "local", sessionId: "a" }, { type: "viewed", throughSeq: 2 });
    window.dispatchEvent(new Event("pagehide"));
    await settle(0);
    expect(sent).toEqual([{ hostId: "local", params: { session_id: "a", seq: 2 } }]);
  });

  it("prunes the entries of chats that left the lists", () => {
    store.applyAttention({ hostId: "local", sessionId: "a" }, { type: "viewed", throughSeq: 2 });
    store.applyAttention({ hostId: "local", sessionId: "b" }, { type: "viewed", throughSeq: 2 });
    const before = store.attentionStore.getState();
    store.pruneAttention(() => true);
    expect(store.attentionStore.getState()).toBe(before);
    store.pruneAttention((c) => c.sessionId === "b");
    expect(Object.keys(store.attentionStore.getState().byConversation)).toEqual(["local\u0000b"]);
  });
});
