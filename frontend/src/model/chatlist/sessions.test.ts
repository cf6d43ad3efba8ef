import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import type { SessionList, SessionRecord } from "../../platform/gateway/types";
import { editSessionsOptimistically, markPromptSent, upsertSession } from "./sessions";

const client = () => new QueryClient({ defaultOptions: { queries: { retry: false, networkMode: "always" } } });

describe("session list edits", () => {
  const session = (id: string, fields: Partial<SessionRecord> = {}): SessionRecord => ({
    id,
    workspace_path: "/w",
    agent_info: { id: "claude" },
    created_at_ms: 1,
    ...fields,
  });
  const key = ["sessions", "local"];
  const ids = (cache: QueryClient) => cache.getQueryData<SessionList>(key)?.sessions.map((s) => [s.id, s.title ?? null]);

  it("upsert puts the session last, replacing the one with its id", () => {
    const cache = client();
    cache.setQueryData<SessionList>(key, { hostId: "local", sessions: [session("a", { title: "A" }), session("b")] });
    upsertSession(cache, "local", session("a", { title: "A2" }));
    expect(ids(cache)).toEqual([
      ["b", null],
      ["a", "A2"],
    ]);
    expect(cache.getQueryState(key)?.isInvalidated).toBe(true);
  });

  it("a sent prompt shows the chat running, never moving its prompt time back", () => {
    const cache = client();
    cache.setQueryData<SessionList>(key, { hostId: "local", sessions: [session("a", { state: "idle", last_prompt_ms: 900 })] });
    markPromptSent(cache, "local", "a", 10, 500);
    expect(cache.getQueryData<SessionList>(key)?.sessions[0]).toMatchObject({ state: "running", last_prompt_ms: 900 });
    markPromptSent(cache, "local", "a", 11, 1000);
    expect(cache.getQueryData<SessionList>(key)?.sessions[0]).toMatchObject({ last_prompt_ms: 1000 });
    markPromptSent(cache, "local", "missing", 1, 1000);
    expect(cache.getQueryData<SessionList>(key)?.sessions).toHaveLength(1);
  });

  it("an optimistic edit is put back when it fails, and applied again when it succeeds", async () => {
    const cache = client();
    cache.setQueryData<SessionList>(key, { hostId: "local", sessions: [session("a", { title: "A" }), session("b", { title: "B" })] });
    const match = (s: SessionRecord) => s.id === "a";
    const failing = editSessionsOptimistically(cache, "local", () => Promise.reject("refused"), { match, fields: { title: "new" } });
    await expect(failing).rejects.toBe("refused");
    expect(ids(cache)).toEqual([
      ["a", "A"],
      ["b", "B"],
    ]);

    let release = () => {};
    const running = editSessionsOptimistically(cache, "local", () => new Promise<void>((r) => (release = r)), {
      match,
      fields: { title: "new" },
    });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(ids(cache)?.[0]).toEqual(["a", "new"]);
    // A list that lands meanwhile still has the old title; success applies the edit over it.
    cache.setQueryData<SessionList>(key, { hostId: "local", sessions: [session("a", { title: "A" })] });
    release();
    await running;
    expect(ids(cache)).toEqual([["a", "new"]]);
  });
});
