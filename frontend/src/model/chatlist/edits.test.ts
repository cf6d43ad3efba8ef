import { QueryClient } from "@tanstack/react-query";
import { beforeEach, describe, expect, it } from "vitest";
import type { SessionList } from "../../platform/gateway/types";
import { shell } from "../../test/shellDouble";
import { BLANK_CHAT_NAME, renameChat, renameChatIfChanged, renameProject, togglePin } from "./edits";

let sent: Array<{ method: string; params: Record<string, unknown> }>;
let refuse: string | null;
let client: QueryClient;

beforeEach(() => {
  sent = [];
  refuse = null;
  shell().handle("gw_request", (args) => {
    const request = args as unknown as { method: string; params: Record<string, unknown> };
    sent.push({ method: request.method, params: request.params });
    if (request.method === refuse) throw { type: "rpc", code: -32004, message: "no such chat" };
    return {};
  });
  client = new QueryClient();
  client.setQueryData<SessionList>(["sessions", "local"], {
    hostId: "local",
    sessions: [
      { id: "a", workspace_path: "/w", agent_info: { id: "x" }, created_at_ms: 1, title: "Old", pinned_at: null },
      { id: "b", workspace_path: "/w", agent_info: { id: "x" }, created_at_ms: 1, title: "Other", workspace_label: "Site" },
    ],
  });
});

const listed = () => client.getQueryData<SessionList>(["sessions", "local"])?.sessions ?? [];

describe("renaming", () => {
  it("refuses a blank name and sends nothing", async () => {
    await expect(renameChat(client, "local", "a", "   ")).rejects.toThrow(BLANK_CHAT_NAME);
    expect(sent).toEqual([]);
  });

  it("sends nothing for the current name, and the trimmed new one otherwise", async () => {
    expect(await renameChatIfChanged(client, "local", "a", " Old ", "Old")).toBeNull();
    expect(await renameChatIfChanged(client, "local", "a", "  ", "Old")).toBeNull();
    expect(await renameChatIfChanged(client, "local", "a", " New ", "Old")).toBe("New");
    expect(sent).toEqual([{ method: "session.set_title", params: { session_id: "a", title: "New" } }]);
    expect(listed()[0]?.title).toBe("New");
  });

  it("puts the old title back when the machine refuses", async () => {
    refuse = "session.set_title";
    await expect(renameChat(client, "local", "a", "New")).rejects.toEqual({ type: "rpc", code: -32004, message: "no such chat" });
    expect(listed()[0]?.title).toBe("Old");
  });

  it("names a project on every chat of its folder, and a blank name clears it", async () => {
    await renameProject(client, "local", "/w", "  ");
    expect(sent).toEqual([{ method: "workspace.set_label", params: { path: "/w", label: null } }]);
    expect(listed().map((s) => s.workspace_label)).toEqual([null, null]);
  });
});

describe("pinning", () => {
  it("pins an unpinned chat and rolls back when refused", async () => {
    expect(await togglePin(client, { hostId: "local", sessionId: "a", pinnedAtMs: null })).toBe(true);
    expect(typeof listed()[0]?.pinned_at).toBe("number");
    refuse = "session.set_pinned";
    await expect(togglePin(client, { hostId: "local", sessionId: "a", pinnedAtMs: 5 })).rejects.toBeDefined();
    expect(typeof listed()[0]?.pinned_at).toBe("number");
    expect(sent.map((s) => s.params.pinned)).toEqual([true, false]);
  });
});
