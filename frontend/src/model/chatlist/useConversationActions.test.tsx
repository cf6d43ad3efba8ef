import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, renderHook, waitFor } from "@testing-library/react";
import { IDBFactory } from "fake-indexeddb";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shell } from "../../test/shellDouble";
import { item, userText } from "../transcript/testing";
import type { Fleet } from "./useFleet";

type Params = Record<string, unknown>;

let actionsModule: typeof import("./useConversationActions");
let timelineHook: typeof import("../transcript/useChatTimeline");
let cache: typeof import("../transcript/cache");

beforeEach(async () => {
  vi.resetModules();
  vi.stubGlobal("indexedDB", new IDBFactory());
  shell().handle("gw_events_register", () => null);
  shell().handle("history_forget", () => null);
  shell().handle("gw_request", (args) => {
    const params = args.params as Params;
    switch (args.method) {
      case "session.attach":
        return { subscription_id: params.subscription_id };
      case "session.get":
        return { session: { id: params.session_id, title: "Doomed", agent_info: { id: "x" } } };
      case "capabilities.get":
        return { capabilities: {} };
      default:
        return {};
    }
  });
  actionsModule = await import("./useConversationActions");
  timelineHook = await import("../transcript/useChatTimeline");
  cache = await import("../transcript/cache");
});
afterEach(() => vi.unstubAllGlobals());

// What the actions read of the fleet in a delete.
const fleet = { fleetRows: [], sidebarOrder: [], markDeleted: () => {} } as unknown as Fleet;

describe("deleting a chat", () => {
  it("leaves nothing of its transcript in the caches, though its screen was open", async () => {
    const client = new QueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const chat = renderHook(() => timelineHook.useChatTimeline("local", "s1", true, true), { wrapper });
    await waitFor(() => expect(shell().callsOf("gw_request").some((c) => c.method === "session.attach")).toBe(true));
    const attach = shell().callsOf("gw_request").find((c) => c.method === "session.attach");
    const subscription = (attach?.params as Params).subscription_id;
    await act(async () => {
      shell().push(shell().channelOf("gw_events_register", "channel"), [
        { host_id: "local", method: "snapshot", params: { subscription_id: subscription, event_seq: 3, session: { items: [item("u", userText("secret plans"))], meta: { state: "idle" } } } },
      ]);
    });
    await cache.saveTranscript("local", "s1", { entries: [] }, null, 3);
    expect(await cache.loadTranscript("local", "s1")).not.toBeNull();

    const navigate = vi.fn();
    const actions = renderHook(
      () => actionsModule.useConversationActions({ fleet, hostConn: {}, view: { kind: "chat", hostId: "local", sessionId: "s1" }, navigate, goNewChat: vi.fn() }),
      { wrapper },
    );
    await act(async () => {
      await actions.result.current.deleteConversation("local", "s1");
    });
    expect(shell().callsOf("gw_request").filter((c) => c.method === "session.delete").map((c) => c.params)).toEqual([{ session_id: "s1" }]);
    // The open screen goes with the chat and saves on its way out: that save must find nothing to write.
    chat.unmount();
    await waitFor(async () => expect(await cache.loadTranscript("local", "s1")).toBeNull());
    expect(cache.recentTranscripts.read("local", "s1")).toBeUndefined();
  });
});
