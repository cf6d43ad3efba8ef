import { QueryClient } from "@tanstack/react-query";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatRow } from "./rows";
import { installFakeStorage, type FakeStorage } from "../../test/fakeStorage";
import { shell } from "../../test/shellDouble";

let migration: typeof import("./migration");
let local: FakeStorage;
let sent: Array<{ hostId: string; method: string; params: Record<string, unknown> }>;
let answer: (method: string, hostId: string) => unknown;

beforeEach(async () => {
  ({ local } = installFakeStorage());
  vi.resetModules();
  migration = await import("./migration");
  sent = [];
  answer = () => ({});
  shell().handle("gw_request", (args) => {
    const request = args as unknown as { hostId: string; method: string; params: Record<string, unknown> };
    sent.push(request);
    const result = answer(request.method, request.hostId);
    if (result instanceof Error || (typeof result === "object" && result !== null && "code" in result)) throw result;
    return result;
  });
});

function row(hostId: string, sessionId: string, fields: Partial<ChatRow> = {}): ChatRow {
  const base = { hostId, sessionId, title: sessionId, workspacePath: "/w", workspaceLabel: null, hiddenAtMs: null, workspaceHiddenAtMs: null, pinnedAtMs: null };
  return { ...base, ...fields } as ChatRow;
}

const store = (key: string, value: unknown) => local.data.set(key, JSON.stringify(value));
const done = () => local.data.get(migration.MIGRATED_KEY) === "true";
const summary = () => sent.map((s) => `${s.hostId} ${s.method}`);

describe("the legacy viewer-state migration", () => {
  it("pushes what the machines do not match yet, then marks itself complete", async () => {
    store("hgw.chat-names.v1", { "local\u0000a": "  Renamed  ", "local\u0000b": "b" });
    store("hgw.project-names.v1", { "local\u0000/w": "Website" });
    store("hgw.archive.v1", { sessions: { "local\u0000a": { archivedAtMs: 77 } }, projects: {} });
    store("hgw.pins.v1", { sessions: { "local\u0000b": { pinnedAtMs: 5 } } });
    store("hgw.fleet.lastSeen.v1", { "local:a": 9, "local:b": 0 });
    const client = new QueryClient();
    await migration.migrateViewerState(client, ["local"], [row("local", "a"), row("local", "b")]);
    expect(sent.map((s) => [s.method, s.params])).toEqual([
      ["session.set_title", { session_id: "a", title: "Renamed" }],
      ["workspace.set_label", { path: "/w", label: "Website" }],
      ["session.set_hidden", { session_id: "a", hidden: true, hidden_at: 77 }],
      ["session.set_pinned", { session_id: "b", pinned: true }],
      ["session.set_last_seen", { session_id: "a", seq: 9 }],
    ]);
    expect(done()).toBe(true);
    expect(Object.values(migration.LEGACY_KEYS).filter((k) => local.data.has(k))).toEqual([]);
  });

  it("waits for a machine that has not listed its chats, and finishes once it has", async () => {
    store("hgw.chat-names.v1", { "p2p:x\u0000c": "Later", "local\u0000a": "Now" });
    const client = new QueryClient();
    await migration.migrateViewerState(client, ["local", "p2p:x"], [row("local", "a", { title: "a" })]);
    expect(summary()).toEqual(["local session.set_title"]);
    expect(done()).toBe(false);
    sent.length = 0;
    // The applied name matches now and is not sent again.
    await migration.migrateViewerState(client, ["local", "p2p:x"], [row("local", "a", { title: "Now" }), row("p2p:x", "c")]);
    expect(summary()).toEqual(["p2p:x session.set_title"]);
    expect(done()).toBe(true);
  });

  it("drops keys of machines that are not registered and of chats a machine no longer has", async () => {
    store("hgw.pins.v1", { sessions: { "p2p:gone\u0000a": { pinnedAtMs: 1 }, "local\u0000deleted": { pinnedAtMs: 1 } } });
    await migration.migrateViewerState(new QueryClient(), ["local"], [row("local", "a")]);
    expect(sent).toEqual([]);
    expect(done()).toBe(true);
  });

  it("a refused push leaves it incomplete, and that gateway is not asked again while the page lives", async () => {
    store("hgw.pins.v1", { sessions: { "local\u0000a": { pinnedAtMs: 1 }, "p2p:x\u0000c": { pinnedAtMs: 1 } } });
    answer = () => ({ type: "rpc", code: -32000, message: "busy" });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    // Another machine has not listed its chats: every change of the rows runs the migration again.
    for (let run = 0; run < 5; run++) await migration.migrateViewerState(new QueryClient(), ["local", "p2p:x"], [row("local", "a")]);
    expect(summary()).toEqual(["local session.set_pinned"]);
    expect(done()).toBe(false);
    expect(warn).toHaveBeenCalledWith("viewer-state migration: pinned chat refused", { type: "rpc", code: -32000, message: "busy" });
    // The other machine lists its chats and takes its push; the refused one keeps it open.
    answer = () => ({});
    await migration.migrateViewerState(new QueryClient(), ["local", "p2p:x"], [row("local", "a"), row("p2p:x", "c")]);
    expect(summary()).toEqual(["local session.set_pinned", "p2p:x session.set_pinned"]);
    expect(done()).toBe(false);
  });

  // A gateway without the method refuses the same push on every change and every launch; there
  // is nothing it could ever take, so that push counts as done.
  it("a push the gateway does not know (method not found) counts as done", async () => {
    store("hgw.archive.v1", { sessions: {}, projects: { "local\u0000/w": { archivedAtMs: 3 } } });
    store("hgw.pins.v1", { sessions: { "local\u0000a": { pinnedAtMs: 1 } } });
    answer = (method) => (method === "workspace.set_hidden" ? { type: "rpc", code: -32601, message: "method not found" } : {});
    await migration.migrateViewerState(new QueryClient(), ["local"], [row("local", "a")]);
    expect(summary()).toEqual(["local workspace.set_hidden", "local session.set_pinned"]);
    expect(done()).toBe(true);
    sent.length = 0;
    await migration.migrateViewerState(new QueryClient(), ["local"], [row("local", "a")]);
    expect(sent).toEqual([]);
  });

  it("sends each push once while another machine keeps it waiting, seen positions and unknown methods too", async () => {
    store("hgw.fleet.lastSeen.v1", { "local:a": 9 });
    store("hgw.archive.v1", { sessions: {}, projects: { "local\u0000/w": { archivedAtMs: 3 } } });
    store("hgw.chat-names.v1", { "p2p:x\u0000c": "Later" });
    answer = (method) => (method === "workspace.set_hidden" ? { type: "rpc", code: -32601, message: "method not found" } : {});
    // p2p:x has not listed its chats; the rows of this computer change again and again meanwhile.
    for (let run = 0; run < 4; run++) {
      await migration.migrateViewerState(new QueryClient(), ["local", "p2p:x"], [row("local", "a", { title: `a ${run}` })]);
    }
    expect(summary()).toEqual(["local workspace.set_hidden", "local session.set_last_seen"]);
    expect(done()).toBe(false);
    await migration.migrateViewerState(new QueryClient(), ["local", "p2p:x"], [row("local", "a"), row("p2p:x", "c")]);
    expect(summary()).toEqual(["local workspace.set_hidden", "local session.set_last_seen", "p2p:x session.set_title"]);
    expect(done()).toBe(true);
  });

  it("does nothing without machines, and reads malformed sources as empty", async () => {
    local.data.set("hgw.chat-names.v1", "{not json");
    store("hgw.archive.v1", { sessions: { "local\u0000a": { archivedAtMs: "soon" } } });
    await migration.migrateViewerState(new QueryClient(), [], [row("local", "a")]);
    expect(done()).toBe(false);
    await migration.migrateViewerState(new QueryClient(), ["local"], [row("local", "a")]);
    expect(sent).toEqual([]);
    expect(done()).toBe(true);
  });
});
