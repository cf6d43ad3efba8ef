import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { SessionRecord } from "../../platform/gateway/types";
import { shell } from "../../test/shellDouble";
import { archivedByUser, StatusSubscriptions, type SubscriptionPass } from "./subscriptions";

type Sent = { hostId: string; method: string; params: Record<string, unknown> };
let sent: Sent[];
let refuse: Set<string>;

beforeEach(() => {
  sent = [];
  refuse = new Set();
  shell().handle("gw_request", (args) => {
    const request = args as unknown as Sent;
    sent.push(request);
    if (refuse.has(`${request.method} ${String(request.params.session_id ?? request.params.subscription_id)}`)) {
      throw { type: "rpc", code: -32004, message: "refused" };
    }
    return { subscription_id: request.params.subscription_id };
  });
});
afterEach(() => {
  sent = [];
});

const flush = () => new Promise((done) => setTimeout(done, 0));
const chat = (id: string, fields: Partial<SessionRecord> = {}): SessionRecord => ({
  id,
  workspace_path: "/w",
  agent_info: { id: "a" },
  created_at_ms: 100,
  last_seq: 5,
  ...fields,
});

function pass(fields: Partial<SubscriptionPass> = {}): SubscriptionPass {
  return {
    hostIds: ["local"],
    connected: new Set(["local"]),
    blocked: new Set(),
    lists: new Map([["local", [chat("a"), chat("b")]]]),
    open: null,
    observed: () => undefined,
    ...fields,
  };
}

const summary = () => sent.map((s) => `${s.method} ${String(s.params.session_id ?? s.params.subscription_id)}`);

describe("archivedByUser", () => {
  it.each([
    ["not archived", {}, false],
    ["archived itself", { hidden_at: 5 }, true],
    ["its project archived after it was made", { workspace_hidden_at: 100 }, true],
    ["made after its project was archived", { workspace_hidden_at: 99 }, false],
  ])("%s", (_, fields, archived) => {
    expect(archivedByUser(chat("a", fields))).toBe(archived);
  });
});

describe("status subscriptions", () => {
  it("attaches each listed chat once, at the observed sequence or else the list's", async () => {
    const subs = new StatusSubscriptions("fleet:t ");
    const input = pass({ observed: (c) => (c.sessionId === "b" ? 9 : undefined) });
    subs.pass(input);
    // A second pass while the attaches are in flight sends nothing more.
    subs.pass(input);
    await flush();
    expect(sent.map((s) => s.params)).toEqual([
      { subscription_id: "fleet:t local a", session_id: "a", level: "status", since_seq: 5 },
      { subscription_id: "fleet:t local b", session_id: "b", level: "status", since_seq: 9 },
    ]);
  });

  it("leaves out archived chats, retired chats and the open chat; opening detaches, closing attaches again", async () => {
    const subs = new StatusSubscriptions("fleet:t ");
    const lists = new Map([["local", [chat("a"), chat("hidden", { hidden_at: 1 }), chat("gone", { archived: true }), chat("open")]]]);
    subs.pass(pass({ lists, open: { hostId: "local", sessionId: "open" } }));
    await flush();
    expect(summary()).toEqual(["session.attach a"]);
    sent.length = 0;
    subs.pass(pass({ lists, open: { hostId: "local", sessionId: "a" } }));
    await flush();
    expect(summary()).toEqual(["session.detach fleet:t local a", "session.attach open"]);
    sent.length = 0;
    subs.pass(pass({ lists, open: null, observed: (c) => (c.sessionId === "a" ? 42 : undefined) }));
    await flush();
    expect(sent.map((s) => [s.method, s.params.since_seq])).toEqual([["session.attach", 42]]);
  });

  it("keeps a disconnected machine's subscriptions, drops a blocked one's, and retries a failed attach", async () => {
    const subs = new StatusSubscriptions("fleet:t ");
    refuse.add("session.attach b");
    subs.pass(pass());
    await flush();
    expect(subs.held()).toEqual(["fleet:t local a"]);

    sent.length = 0;
    refuse.clear();
    // Disconnected: nothing can be detached; the native side renews them.
    subs.pass(pass({ connected: new Set(), lists: new Map([["local", []]]) }));
    await flush();
    expect(summary()).toEqual([]);

    // Connected again: the failed one is tried again.
    subs.pass(pass());
    await flush();
    expect(summary()).toEqual(["session.attach b"]);

    sent.length = 0;
    subs.pass(pass({ blocked: new Set(["local"]) }));
    await flush();
    expect(summary().sort()).toEqual(["session.detach fleet:t local a", "session.detach fleet:t local b"]);
  });

  it("detaches the chats of a machine that left the host list, and everything on teardown", async () => {
    const subs = new StatusSubscriptions("fleet:t ");
    const lists = new Map([
      ["local", [chat("a")]],
      ["p2p:x", [chat("c")]],
    ]);
    subs.pass(pass({ hostIds: ["local", "p2p:x"], connected: new Set(["local", "p2p:x"]), lists }));
    await flush();
    sent.length = 0;
    subs.pass(pass({ hostIds: ["local"], lists }));
    await flush();
    expect(summary()).toEqual(["session.detach fleet:t p2p:x c"]);
    sent.length = 0;
    subs.detachAll();
    await flush();
    expect(summary()).toEqual(["session.detach fleet:t local a"]);
    expect(subs.held()).toEqual([]);
  });
});
