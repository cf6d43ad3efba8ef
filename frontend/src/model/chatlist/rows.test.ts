import { describe, expect, it } from "vitest";
import { NEW_ENTRY, type AttentionEntry } from "../attention/store";
import type { SessionRecord } from "../../platform/gateway/types";
import { buildRow, RowBuilder, type HostRows } from "./rows";

const HOST: HostRows = { hostId: "local", hostLabel: "This machine", hostUp: true, compat: undefined, sessions: [] };

function session(id: string, fields: Partial<SessionRecord> = {}): SessionRecord {
  return { id, workspace_path: "/w", agent_info: { id: "a" }, created_at_ms: 1000, state: "idle", title: id, last_seq: 10, ...fields };
}

const entry = (fields: Partial<AttentionEntry>): AttentionEntry => ({ ...NEW_ENTRY, ...fields });

describe("merging a listed chat with its attention entry", () => {
  const rows: Array<{ name: string; session: SessionRecord; entry?: AttentionEntry; visible?: boolean; expect: Record<string, unknown> }> = [
    {
      name: "a newer live title wins over the list's",
      session: session("a", { title: "Listed" }),
      entry: entry({ title: "Live", titleSeq: 11 }),
      expect: { title: "Live" },
    },
    {
      name: "a live title the list already passed does not",
      session: session("a", { title: "Listed" }),
      entry: entry({ title: "Live", titleSeq: 10 }),
      expect: { title: "Listed" },
    },
    {
      name: "the newer sequence of the two counts",
      session: session("a", { last_seq: 10 }),
      entry: entry({ statusSeq: 14 }),
      expect: { lastSeq: 14 },
    },
    {
      name: "without attention_seq, anything past the seen position is unread",
      session: session("a", { last_seq: 10, last_seen_seq: 9 }),
      expect: { unread: true },
    },
    {
      name: "a seen position from the page clears it",
      session: session("a", { last_seq: 10, attention_seq: 10, last_seen_seq: 3 }),
      entry: entry({ seenSeq: 10 }),
      expect: { unread: false },
    },
    {
      name: "live attention past the list's makes it unread",
      session: session("a", { last_seq: 10, attention_seq: 8, last_seen_seq: 8 }),
      entry: entry({ attentionSeq: 12, statusSeq: 12 }),
      expect: { unread: true, lastSeq: 12 },
    },
    {
      name: "the open, visible chat is never unread",
      session: session("a", { last_seq: 10, last_seen_seq: 2 }),
      visible: true,
      expect: { unread: false },
    },
    {
      name: "live activity, approvals and failure win over the list",
      session: session("a", { state: "idle", pending_approvals: 0 }),
      entry: entry({ activity: "requires_action", pendingApprovals: 2, errored: true }),
      expect: { state: "requires_action", pendingApprovals: 2, errored: true },
    },
    {
      name: "times: activity is the newest of the three, the prompt falls back to it",
      session: session("a", { created_at_ms: 1000, last_activity_ms: 5000 }),
      entry: entry({ lastActivityMs: 7000 }),
      expect: { lastActivityMs: 7000, lastPromptMs: 7000 },
    },
    {
      name: "a prompt time before the creation reads as the creation",
      session: session("a", { created_at_ms: 1000, last_prompt_ms: 500 }),
      expect: { lastPromptMs: 1000, lastActivityMs: 1000 },
    },
  ];
  it.each(rows)("$name", ({ session: s, entry: e, visible = false, expect: fields }) => {
    expect(buildRow(HOST, s, e, visible)).toMatchObject(fields);
  });
});

describe("RowBuilder", () => {
  const host = (sessions: SessionRecord[], fields: Partial<HostRows> = {}): HostRows => ({ ...HOST, sessions, ...fields });

  it("sorts by what needs the user, then newest activity, machines that are down last", () => {
    const up = host([
      session("idle-old", { last_activity_ms: 1000, last_seen_seq: 10 }),
      session("running", { state: "running", last_activity_ms: 2000, last_seen_seq: 10 }),
      session("unread", { last_activity_ms: 3000, last_seen_seq: 2 }),
      session("waiting", { pending_approvals: 1, last_activity_ms: 500, last_seen_seq: 10 }),
      session("idle-new", { last_activity_ms: 9000, last_seen_seq: 10 }),
    ]);
    const down = host([session("offline", { pending_approvals: 3, last_activity_ms: 99_999 })], { hostId: "p2p:x", hostUp: false });
    const rows = new RowBuilder().build([down, up], {}, null, true);
    expect(rows.map((r) => r.sessionId)).toEqual(["waiting", "unread", "running", "idle-new", "idle-old", "offline"]);
  });

  it("leaves out chats the machine retired, even when hidden ones are listed", () => {
    const rows = new RowBuilder().build([host([session("a"), session("gone", { archived: true, hidden_at: 5 })])], {}, null, true);
    expect(rows.map((r) => r.sessionId)).toEqual(["a"]);
  });

  it("hands out the same rows, and the same list, while nothing changed", () => {
    const builder = new RowBuilder();
    const a = session("a");
    const b = session("b", { last_activity_ms: 5000 });
    const first = builder.build([host([a, b])], {}, null, true);
    // A new list object with the same records: nothing to redraw.
    expect(builder.build([host([a, b])], {}, null, true)).toBe(first);
    // A record that changed in a field the row does not read: the old row, equal field by field.
    const again = builder.build([host([{ ...a, unread_field: 1 }, b])], {}, null, true);
    expect(again).toBe(first);
    // A change that shows: that row is new, the other one is kept.
    const renamed = builder.build([host([{ ...a, title: "Renamed" }, b])], {}, null, true);
    expect(renamed).not.toBe(first);
    expect(renamed.find((r) => r.sessionId === "b")).toBe(first.find((r) => r.sessionId === "b"));
    expect(renamed.find((r) => r.sessionId === "a")?.title).toBe("Renamed");
  });
});
