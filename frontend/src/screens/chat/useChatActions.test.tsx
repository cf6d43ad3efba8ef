import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, renderHook, screen, within } from "@testing-library/react";
import { ConfirmDialog } from "../../ui/controls/ConfirmDialog";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ContentBlock } from "../../model/drafts/content";
import type { Mention } from "../../model/mentions/mentions";
import { composerDrafts, draftKey } from "../../model/drafts/store";
import { shell } from "../../test/shellDouble";
import { targetPrompt, useChatActions, type ChatActionsInput } from "./useChatActions";

type Request = { method: string; params: Record<string, unknown> };

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Answers gateway requests through `answer`, recording each. */
function gateway(answer: (r: Request) => unknown = () => ({})) {
  const sent: Request[] = [];
  shell().handle("gw_request", (args) => {
    const r = { method: String(args.method), params: args.params as Record<string, unknown> };
    sent.push(r);
    return answer(r);
  });
  return sent;
}

const baseInput = (): ChatActionsInput => ({
  hostId: "local",
  sessionId: "s1",
  meta: null,
  setMeta: () => {},
  refetchMeta: () => {},
  reportedModel: null,
  reportedEffort: null,
  modelOptions: [],
  title: "Chat",
  blocks: [],
  loadAllOlder: async () => [],
  canSetGoal: false,
  canFork: false,
  goalText: null,
  sessionRunning: false,
  canSteer: true,
  offline: false,
  followLatest: () => {},
});

function mount(over: Partial<ChatActionsInput> = {}) {
  const client = new QueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  const input: ChatActionsInput = { ...baseInput(), ...over };
  return renderHook((props: ChatActionsInput) => useChatActions(props), { initialProps: input, wrapper });
}

const text = (t: string): ContentBlock[] => [{ type: "text", text: t }];
const agentMention = (token: string, start = 0): Mention => ({
  start,
  end: start + token.length,
  token,
  hostId: "local",
  reference: { type: "agent_target", agent_id: "rev", display_name: "Reviewer", machine: null, machine_name: null },
});
const chatMention = (token: string): Mention => ({ start: 0, end: token.length, token, hostId: "local", reference: { type: "chat_target", handle: "m/c2", session_id: "c2", title: "Docs" } });

beforeEach(() => {
  shell().handle("gw_request", () => ({}));
});

describe("routing a message", () => {
  it.each([
    { name: "a plain prompt", content: text("hi"), mentions: [], ok: true, method: "session.prompt", error: null },
    { name: "an agent target without a task", content: text("@Reviewer   "), mentions: [agentMention("@Reviewer")], ok: false, method: null, error: "Say what the agent should do after its name." },
    { name: "an agent target with a task goes to this chat's agent", content: text("@Reviewer check it"), mentions: [agentMention("@Reviewer")], ok: true, method: "session.prompt", error: null },
    { name: "a chat target without words", content: text('@"Docs"'), mentions: [chatMention('@"Docs"')], ok: false, method: null, error: "Say something after the chat's name." },
    { name: "a chat target with words", content: text('@"Docs" update \t the index'), mentions: [chatMention('@"Docs"')], ok: true, method: "collab.send", error: null },
  ])("$name", async ({ content, mentions, ok, method, error }) => {
    const sent = gateway();
    const { result } = mount();
    let accepted: boolean | undefined;
    await act(async () => {
      accepted = await result.current.handleSend(content, mentions);
    });
    expect(accepted).toBe(ok);
    expect(result.current.promptError).toBe(error);
    expect(sent.filter((r) => r.method !== "session.list").map((r) => r.method)).toEqual(method === null ? [] : [method]);
    if (method === "collab.send") {
      expect(sent[0]?.params).toMatchObject({ session_id: "s1", to: "m/c2", text: "update the index", report: false, hops: 0 });
      expect(String(sent[0]?.params.request_id)).toMatch(/^app-/);
    }
  });

  it("strips the target's token and collapses the gap it leaves", () => {
    expect(targetPrompt("please @Reviewer   look", agentMention("@Reviewer", 7))).toBe("please look");
  });

  it("a message for a destination reports its failure with the chat's title", async () => {
    gateway(() => {
      throw { type: "rpc", code: -32000, message: "peer is offline" };
    });
    const { result } = mount();
    let accepted: boolean | undefined;
    await act(async () => {
      accepted = await result.current.handleSend(text("hello"), [], { handle: "m/c2", title: "Docs", reply_to: null, request_id: "app-1" });
    });
    expect(accepted).toBe(false);
    expect(result.current.promptError).toBe("Couldn’t send to “Docs”: peer is offline");
  });
});

describe("/fork with a follow-up", () => {
  it("a refused follow-up keeps the one fork: the text waits in the fork's draft and sending again makes no second fork", async () => {
    const sent = gateway((r) => {
      if (r.method === "session.fork") return { session: { id: "f1", workspace_path: "/w", state: "idle", created_at_ms: 1 } };
      if (r.method === "session.prompt") throw { type: "rpc", code: -32000, message: "agent is busy" };
      return {};
    });
    const onForked = vi.fn();
    const { result } = mount({ canFork: true, onForked });
    let accepted: boolean | undefined;
    await act(async () => {
      accepted = await result.current.handleSend(text("/fork try the other way"), []);
    });
    expect(onForked).toHaveBeenCalledWith("f1");
    // The composer lets go of "/fork …": sending it again would fork a second time.
    expect(accepted).toBe(true);
    expect(composerDrafts.getState().drafts[draftKey("local", "f1")]).toBe("try the other way");
    expect(sent.filter((r) => r.method === "session.fork")).toHaveLength(1);
  });
});

describe("while a turn runs", () => {
  it("steers with the text and the references, and refuses a message of references only", async () => {
    const sent = gateway();
    const { result } = mount({ sessionRunning: true });
    const file: ContentBlock = { type: "file_reference", workspace_path: "/w", path: "a.ts" };
    await act(async () => {
      await result.current.handleSend([{ type: "text", text: "look here" }, file], []);
    });
    expect(sent.find((r) => r.method === "session.steer")?.params).toEqual({ session_id: "s1", text: "look here", file_references: [file] });
    let accepted: boolean | undefined;
    await act(async () => {
      accepted = await result.current.handleSend([file], []);
    });
    expect(accepted).toBe(false);
    expect(sent.filter((r) => r.method === "session.steer")).toHaveLength(1);
  });

  it("Stop waits for the send that started the turn and sends nothing when it failed", async () => {
    const prompt = deferred<unknown>();
    const sent = gateway((r) => (r.method === "session.prompt" ? prompt.promise : {}));
    const { result } = mount();
    let send!: Promise<boolean>;
    act(() => {
      send = result.current.handleSend(text("go"), []);
    });
    expect(result.current.sending).toBe(true);
    let stop!: Promise<void>;
    act(() => {
      stop = result.current.handleInterrupt();
    });
    expect(result.current.stopping).toBe(true);
    await act(async () => {
      prompt.reject({ type: "rpc", code: -32000, message: "busy" });
      await send;
      await stop;
    });
    expect(sent.some((r) => r.method === "session.interrupt")).toBe(false);
    expect(result.current.stopping).toBe(false);
    expect(result.current.promptError).toBe("busy");
  });

  it("Stop interrupts a running turn after an earlier send was refused", async () => {
    const sent = gateway((r) => {
      if (r.method === "session.prompt") throw { type: "rpc", code: -32000, message: "busy" };
      return {};
    });
    const { result, rerender } = mount();
    await act(async () => {
      await result.current.handleSend(text("go"), []);
    });
    expect(result.current.promptError).toBe("busy");
    // The turn starts some other way (another window, the phone) and the user stops it here.
    rerender({ ...baseInput(), sessionRunning: true });
    await act(async () => {
      await result.current.handleInterrupt();
    });
    expect(sent.filter((r) => r.method === "session.interrupt")).toEqual([{ method: "session.interrupt", params: { session_id: "s1" } }]);
  });

  it("Stop still interrupts the turn when the steer it waited for is refused", async () => {
    const steer = deferred<unknown>();
    const sent = gateway((r) => (r.method === "session.steer" ? steer.promise : {}));
    const { result } = mount({ sessionRunning: true });
    let send!: Promise<boolean>;
    act(() => {
      send = result.current.handleSend(text("also this"), []);
    });
    let stop!: Promise<void>;
    act(() => {
      stop = result.current.handleInterrupt();
    });
    await act(async () => {
      steer.reject({ type: "rpc", code: -32000, message: "turn is finishing" });
      await send;
      await stop;
    });
    expect(sent.map((r) => r.method)).toContain("session.interrupt");
    expect(result.current.stopping).toBe(true);
  });
});

describe("approvals and undo", () => {
  it("keeps each approval's request state: busy, then cleared, or the error", async () => {
    const answer = deferred<unknown>();
    gateway((r) => (r.method === "approval.respond" ? answer.promise : {}));
    const { result } = mount();
    let respond!: Promise<void>;
    act(() => {
      respond = result.current.handleRespond({ id: "a1" }, { type: "deny" });
    });
    expect(result.current.approvals.a1).toEqual({ busy: true });
    await act(async () => {
      answer.reject("approval is gone");
      await respond;
    });
    expect(result.current.approvals.a1).toEqual({ busy: false, error: "approval is gone" });
  });

  it("sends one rewind at a time, and a refused one becomes the prompt error", async () => {
    const first = deferred<unknown>();
    let calls = 0;
    gateway((r) => {
      if (r.method !== "session.rewind") return {};
      calls += 1;
      return calls === 1 ? first.promise : Promise.reject({ type: "rpc", code: -32000, message: "nothing to undo" });
    });
    const { result } = mount();
    let one!: Promise<boolean>;
    let two: boolean | undefined;
    await act(async () => {
      one = result.current.handleUndo("t1");
      two = await result.current.handleUndo("t1");
    });
    expect(two).toBe(false);
    expect(calls).toBe(1);
    await act(async () => {
      first.resolve({});
      expect(await one).toBe(true);
    });
    let three: boolean | undefined;
    await act(async () => {
      three = await result.current.handleUndo("t2");
    });
    expect(three).toBe(false);
    expect(result.current.promptError).toBe("nothing to undo");
  });
});

describe("the model choice", () => {
  it("shows the choice and its default effort at once, and drops both when refused", async () => {
    const answer = deferred<unknown>();
    gateway((r) => (r.method === "session.set_model" ? answer.promise : {}));
    const { result } = mount({
      reportedModel: "old",
      reportedEffort: "high",
      modelOptions: [{ value: "new", label: "New", default_effort: "low" }],
    });
    let choose!: Promise<void>;
    act(() => {
      choose = result.current.handleSetModel("new");
    });
    expect([result.current.shownModel, result.current.shownEffort]).toEqual(["new", "low"]);
    await act(async () => {
      answer.reject({ type: "rpc", code: -32000, message: "not allowed" });
      await choose;
    });
    expect([result.current.shownModel, result.current.shownEffort]).toEqual(["old", "high"]);
    expect(result.current.promptError).toBe("not allowed");
  });

  it("keeps an accepted choice shown for 4 s while the report lags", async () => {
    vi.useFakeTimers();
    try {
      gateway();
      const { result } = mount({ reportedModel: "old" });
      await act(async () => {
        await result.current.handleSetModel("new");
      });
      expect(result.current.shownModel).toBe("new");
      await act(async () => {
        vi.advanceTimersByTime(3999);
      });
      expect(result.current.shownModel).toBe("new");
      await act(async () => {
        vi.advanceTimersByTime(1);
      });
      expect(result.current.shownModel).toBe("old");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("deleting the chat from its menu", () => {
  function DeleteHarness(props: { input: Partial<ChatActionsInput> }) {
    const actions = useChatActions({ ...baseInput(), ...props.input });
    return (
      <>
        <button type="button" onClick={() => actions.menuActions.find((m) => m.label === "Delete chat")?.onSelect?.()}>
          open delete
        </button>
        <ConfirmDialog
          open={actions.confirmDelete}
          onOpenChange={(open) => !open && actions.cancelDelete()}
          title="Delete “Chat”?"
          body="gone for good"
          confirmLabel={actions.removing ? "Deleting…" : "Delete"}
          danger
          error={actions.deleteError}
          onConfirm={actions.handleDelete}
        />
      </>
    );
  }

  it("a refused delete keeps the dialog open with the machine's error", async () => {
    gateway((r) => {
      if (r.method === "session.delete") throw { type: "rpc", code: -32000, message: "session is running" };
      return {};
    });
    const onDeleted = vi.fn();
    render(
      <QueryClientProvider client={new QueryClient()}>
        <DeleteHarness input={{ onDeleted }} />
      </QueryClientProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "open delete" }));
    const dialog = await screen.findByRole("dialog", { name: "Delete “Chat”?" });
    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    });
    expect(await screen.findByRole("alert")).toHaveTextContent("session is running");
    expect(screen.getByRole("dialog", { name: "Delete “Chat”?" })).toBeInTheDocument();
    expect(onDeleted).not.toHaveBeenCalled();
  });
});
