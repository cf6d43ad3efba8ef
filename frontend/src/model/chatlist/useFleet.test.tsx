import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, renderHook, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HostRecord } from "../../platform/bridge/types";
import type { SessionRecord } from "../../platform/gateway/types";
import { installFakeStorage } from "../../test/fakeStorage";
import { shell } from "../../test/shellDouble";

type Request = { hostId: string; method: string; params: Record<string, unknown> };

let fleetModule: typeof import("./useFleet");
let actionsModule: typeof import("./useConversationActions");
let tag: string;
let Toaster: typeof import("../../platform/toast").Toaster;
let sessions: SessionRecord[];
let requests: Request[];
let refuse: Record<string, unknown>;
// While set, session.create answers only when it settles, as a slower gateway does.
let createGate: Promise<void> | null;
let client: QueryClient;

const LOCAL: HostRecord = { id: "local", alias: "local", label: "This machine", kind: "local" };
const HOSTS = [LOCAL];
const UP = { local: { connected: true, healthy: true } };

function session(id: string, fields: Partial<SessionRecord> = {}): SessionRecord {
  return { id, workspace_path: "/w", agent_info: { id: "scripted" }, created_at_ms: 1000, state: "idle", title: id, last_seq: 3, attention_seq: 3, last_seen_seq: 3, ...fields };
}

beforeEach(async () => {
  installFakeStorage();
  vi.resetModules();
  fleetModule = await import("./useFleet");
  actionsModule = await import("./useConversationActions");
  tag = (await import("./tag")).fleetSubscriptionPrefix;
  ({ Toaster } = await import("../../platform/toast"));
  sessions = [session("a"), session("b", { workspace_path: "/v" })];
  requests = [];
  refuse = {};
  createGate = null;
  client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const double = shell();
  double.handle("gw_events_register", () => null);
  double.handle("history_forget", () => null);
  double.handle("gw_request", (args) => {
    const request = args as unknown as Request;
    requests.push(request);
    if (refuse[request.method] !== undefined) throw refuse[request.method];
    switch (request.method) {
      case "session.list":
        return { sessions: sessions.filter((s) => s.hidden_at == null || request.params.include_hidden === true), list_version: 1 };
      case "session.attach":
        return { subscription_id: request.params.subscription_id };
      case "session.create": {
        const answer = () => {
          const created = session("new", { title: "Started" });
          sessions.push(created);
          return { session: created };
        };
        return createGate === null ? answer() : createGate.then(answer);
      }
      case "session.checkouts":
        return { checkouts: [] };
      case "session.set_hidden":
        sessions = sessions.map((s) => (s.id === request.params.session_id ? { ...s, hidden_at: request.params.hidden ? 5000 : null } : s));
        return {};
      case "agents.list":
        return { agents: [] };
      case "workspace.list":
        return { workspaces: [] };
      default:
        return {};
    }
  });
});
afterEach(async () => {
  client.clear();
  const { toast } = await import("sonner");
  act(() => void toast.dismiss());
});

function mount(open: { hostId: string; sessionId: string } | null = null) {
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>
      {children}
      <Toaster />
    </QueryClientProvider>
  );
  const navigate = vi.fn();
  const goNewChat = vi.fn();
  return {
    navigate,
    goNewChat,
    hook: renderHook(
      ({ openSession }) => {
        const fleet = fleetModule.useFleet({ hosts: HOSTS, hostConn: UP, hostCompat: {}, openSession, documentForeground: true });
        const view = openSession === null ? ({ kind: "new" } as const) : ({ kind: "chat", ...openSession } as const);
        const actions = actionsModule.useConversationActions({ fleet, hostConn: UP, view, navigate, goNewChat });
        return { fleet, actions };
      },
      { wrapper, initialProps: { openSession: open } },
    ),
  };
}

async function push(...items: Array<{ method: string; params: unknown }>) {
  await act(async () => {
    shell().push(shell().channelOf("gw_events_register", "channel"), items.map((i) => ({ host_id: "local", ...i })));
  });
}

const sent = (method: string) => requests.filter((r) => r.method === method);
const ids = (rows: Array<{ sessionId: string }>) => rows.map((r) => r.sessionId);

describe("the fleet", () => {
  it("lists every chat and subscribes to its status; its own notifications make a chat unread", async () => {
    const { hook } = mount();
    await waitFor(() => expect(ids(hook.result.current.fleet.fleetRows).sort()).toEqual(["a", "b"]));
    await waitFor(() => expect(sent("session.attach").map((r) => r.params.subscription_id).sort()).toEqual([`${tag}local a`, `${tag}local b`]));
    expect(sent("session.attach")[0]?.params).toMatchObject({ level: "status", since_seq: 3 });

    await push({ method: "event", params: { subscription_id: `${tag}local a`, seq: 4, event: { payload: { type: "turn_completed" } } } });
    const a = () => hook.result.current.fleet.fleetRows.find((r) => r.sessionId === "a");
    expect(a()?.unread).toBe(true);
    // Another window's subscription of the same chat is not this list's.
    await push({ method: "event", params: { subscription_id: "fleet:00000000 local b", seq: 9, event: { payload: { type: "turn_failed" } } } });
    expect(hook.result.current.fleet.fleetRows.find((r) => r.sessionId === "b")?.errored).toBe(false);
  });

  it("a failed create removes the placeholder; a failed prompt leaves the new chat idle", async () => {
    const { hook } = mount();
    await waitFor(() => expect(hook.result.current.fleet.fleetRows).toHaveLength(2));
    refuse["session.create"] = { type: "rpc", code: -32602, message: "parameter `workspace_path` must not be empty" };
    const start = (title: string) => hook.result.current.fleet.pendingConversations.start("local", "origin", { workspace_path: "/w", title, agent_info: { id: "scripted" } }, []);
    await act(async () => {
      await expect(start("Broken")).rejects.toMatchObject({ code: -32602 });
    });
    expect(hook.result.current.fleet.sidebarRows.filter((r) => r.pending)).toEqual([]);
    expect(sent("session.create")[0]?.params).toEqual({ workspace_path: "/w", title: "Broken" });

    delete refuse["session.create"];
    refuse["session.prompt"] = { type: "rpc", code: -32004, message: "busy" };
    await act(async () => {
      const { prompted } = await start("Started");
      await expect(prompted).rejects.toMatchObject({ message: "busy" });
    });
    const created = hook.result.current.fleet.liveRows.find((r) => r.sessionId === "new");
    expect(created?.state).toBe("idle");
  });

  it("a started chat's prompt leaves as soon as it is created, and the chat is listed as running when the start resolves", async () => {
    const { hook } = mount();
    await waitFor(() => expect(hook.result.current.fleet.fleetRows).toHaveLength(2));
    const before = requests.length;
    await act(async () => {
      await hook.result.current.fleet.pendingConversations.start("local", "origin", { workspace_path: "/w", agent_info: { id: "scripted" } }, [{ type: "text", text: "hi" }]);
      expect(hook.result.current.fleet.liveRows.find((r) => r.sessionId === "new")?.state).toBe("running");
    });
    // Nothing of the list's own comes between the create and the prompt.
    const after = requests.slice(before).map((r) => r.method);
    expect(after.slice(0, 2)).toEqual(["session.create", "session.prompt"]);
    expect(sent("session.prompt")[0]?.params).toEqual({ session_id: "new", content: [{ type: "text", text: "hi" }] });
  });
});

describe("a chat being created", () => {
  // The animation frames asked for, each drawn once when the test says.
  let frames: Map<number, () => void>;
  let lastFrame = 0;
  const drawFrame = () => {
    const due = [...frames.values()];
    frames.clear();
    for (const run of due) run();
  };
  beforeEach(() => {
    frames = new Map();
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((run) => {
      frames.set(++lastFrame, () => run(0));
      return lastFrame;
    });
    vi.spyOn(window, "cancelAnimationFrame").mockImplementation((handle) => void frames.delete(handle));
  });

  // Mounts the fleet and starts a chat whose session.create answers only when let go (`release`)
  // or refused (`fail`), as a slower gateway does.
  async function startHeld(title: string) {
    const { hook } = mount();
    await waitFor(() => expect(hook.result.current.fleet.fleetRows).toHaveLength(2));
    const create = { release: () => {}, fail: () => {} };
    createGate = new Promise<void>((resolve, reject) => {
      create.release = resolve;
      create.fail = () => reject({ type: "rpc", code: -32602, message: "parameter `workspace_path` must not be empty" });
    });
    let started: Promise<unknown> = Promise.resolve();
    act(() => {
      started = hook.result.current.fleet.pendingConversations.start("local", "origin", { workspace_path: "/w", title, agent_info: { id: "scripted" } }, []);
    });
    return { hook, create, started };
  }

  const pendingTitles = (hook: Awaited<ReturnType<typeof startHeld>>["hook"]) => hook.result.current.fleet.sidebarRows.filter((r) => r.pending).map((r) => r.title);

  it.each([
    { case: "answered before the next frame: no placeholder is drawn, the chat's row comes at once", frameFirst: false },
    { case: "answered after it: the placeholder shows at the frame, then gives way to the row", frameFirst: true },
  ])("a create $case", async ({ frameFirst }) => {
    const { hook, create, started } = await startHeld("Started");
    expect(pendingTitles(hook)).toEqual([]);
    if (frameFirst) {
      act(drawFrame);
      expect(pendingTitles(hook)).toEqual(["Started"]);
    }
    await act(async () => {
      create.release();
      await started;
    });
    expect(pendingTitles(hook)).toEqual([]);
    expect(hook.result.current.fleet.sidebarRows.find((r) => r.sessionId === "new")?.state).toBe("running");
    // A frame that comes later brings no placeholder back.
    act(drawFrame);
    expect(pendingTitles(hook)).toEqual([]);
  });

  it.each([
    { case: "before the next frame leaves nothing behind", frameFirst: false },
    { case: "after the frame removes the placeholder it drew", frameFirst: true },
  ])("a create that fails $case", async ({ frameFirst }) => {
    const { hook, create, started } = await startHeld("Broken");
    if (frameFirst) act(drawFrame);
    await act(async () => {
      create.fail();
      await expect(started).rejects.toMatchObject({ code: -32602 });
    });
    act(drawFrame);
    expect(pendingTitles(hook)).toEqual([]);
  });
});

describe("the fleet's identity", () => {
  it("a drawing that changes none of its lists hands back the same fleet; a status change keeps the lists it leaves alone", async () => {
    const { hook } = mount();
    await waitFor(() => expect(hook.result.current.fleet.fleetRows).toHaveLength(2));
    await waitFor(() => expect(sent("session.attach")).toHaveLength(2));
    const first = hook.result.current.fleet;
    hook.rerender({ openSession: null });
    expect(hook.result.current.fleet).toBe(first);

    await push({ method: "event", params: { subscription_id: `${tag}local a`, seq: 4, event: { payload: { type: "turn_completed" } } } });
    const next = hook.result.current.fleet;
    expect(next.fleetRows.find((r) => r.sessionId === "a")?.unread).toBe(true);
    expect(next.fleetRows).not.toBe(first.fleetRows);
    for (const list of ["archivedRows", "keptProjects", "projectLabels", "incompatibleHosts"] as const) expect(next[list], list).toBe(first[list]);
  });
});

describe("archiving", () => {
  it("asks the checkouts, archives after them, and Undo restores and reopens", async () => {
    const { hook, navigate, goNewChat } = mount({ hostId: "local", sessionId: "a" });
    await waitFor(() => expect(hook.result.current.fleet.liveRows).toHaveLength(2));
    act(() => {
      hook.result.current.actions.archiveConversation("local", "a");
      // Asked twice before the checkouts answer: archived once.
      hook.result.current.actions.archiveConversation("local", "a");
    });
    expect(ids(hook.result.current.fleet.fleetRows)).toEqual(["b"]);
    // The open chat went away: the view moved on to a new chat (nothing else in its project).
    expect(goNewChat).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(sent("session.set_hidden")).toHaveLength(1));
    expect(sent("session.checkouts")).toHaveLength(1);
    expect(sent("session.set_hidden")[0]?.params).toEqual({ session_id: "a", hidden: true });
    expect(hook.result.current.fleet.archivedRows.map((r) => r.sessionId)).toEqual(["a"]);

    expect(await screen.findByText("Chat archived")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    await waitFor(() => expect(sent("session.set_hidden")).toHaveLength(2));
    expect(sent("session.set_hidden")[1]?.params).toEqual({ session_id: "a", hidden: false });
    await waitFor(() => expect(navigate).toHaveBeenLastCalledWith({ kind: "chat", hostId: "local", sessionId: "a" }));
    expect(ids(hook.result.current.fleet.fleetRows).sort()).toEqual(["a", "b"]);
  });

  it("unmerged work asks first; Cancel brings the chat back and reopens it", async () => {
    shell().handle("gw_request", (args) => {
      const request = args as unknown as Request;
      requests.push(request);
      if (request.method === "session.list") return { sessions, list_version: 1 };
      if (request.method === "workspace.list") return { workspaces: [] };
      if (request.method === "session.checkouts") {
        return { checkouts: [{ checkout: "/wt", branch: "feature", head: "abc1234", base_ref: "origin/main", landed: "open", ahead: 2 }] };
      }
      return {};
    });
    const { hook, navigate } = mount({ hostId: "local", sessionId: "a" });
    await waitFor(() => expect(hook.result.current.fleet.liveRows).toHaveLength(2));
    act(() => hook.result.current.actions.archiveConversation("local", "a"));
    await waitFor(() => expect(hook.result.current.actions.archivePrompt).not.toBeNull());
    expect(hook.result.current.actions.archivePrompt?.unmerged.map((c) => c.branch)).toEqual(["feature"]);
    expect(ids(hook.result.current.fleet.fleetRows)).toEqual(["b"]);
    act(() => hook.result.current.actions.cancelArchive());
    expect(ids(hook.result.current.fleet.fleetRows).sort()).toEqual(["a", "b"]);
    expect(navigate).toHaveBeenLastCalledWith({ kind: "chat", hostId: "local", sessionId: "a" });
    expect(sent("session.set_hidden")).toEqual([]);
  });

  it("deleting the open chat opens the next chat of its project", async () => {
    sessions = [session("a", { last_prompt_ms: 3000 }), session("b", { last_prompt_ms: 2000 }), session("c", { workspace_path: "/v" })];
    const { hook, navigate } = mount({ hostId: "local", sessionId: "a" });
    await waitFor(() => expect(hook.result.current.fleet.sidebarOrder).toHaveLength(3));
    await act(async () => {
      await hook.result.current.actions.deleteConversation("local", "a");
    });
    expect(ids(hook.result.current.fleet.fleetRows).sort()).toEqual(["b", "c"]);
    expect(navigate).toHaveBeenLastCalledWith({ kind: "chat", hostId: "local", sessionId: "b" });
    expect(shell().callsOf("history_forget")).toEqual([{ hostId: "local", sessionId: "a" }]);
  });
});
