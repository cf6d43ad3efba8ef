import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { HostSession } from "../../model/mentions/sources";
import type { AgentMessageEntry } from "../../model/transcript/types";
import { Toaster } from "../../platform/toast";
import { TooltipProvider } from "../../ui/controls/Tooltip";
import { shell } from "../../test/shellDouble";
import { AgentMessageRow } from "./AgentMessageRow";
import { makeLookup, type CollabLookup } from "./lookup";
import { HERE, message, receipt, THERE } from "./testing";
import { makeMessageActions } from "./useMessageActions";

type Request = { method: string; params: Record<string, unknown> };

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

function deferred() {
  let resolve!: (v: unknown) => void;
  const promise = new Promise((res) => (resolve = res));
  return { promise, resolve };
}

const THERE_CHAT: HostSession = { hostId: "desk-host", session: { id: "s-there", agent_info: { id: "codex", display_name: "Codex" }, workspace_path: "/w", created_at_ms: 0, title: "Review the docs" } };
const AGENTS = [
  { id: "claude", display_name: "Claude" },
  { id: "codex", display_name: "Codex" },
];

function mount(entry: AgentMessageEntry, { known = true, open = vi.fn(), setDestination = vi.fn() } = {}) {
  const lookup: CollabLookup = makeLookup(AGENTS, known ? [THERE_CHAT] : [], open);
  const actions = makeMessageActions({ hostId: "local", sessionId: "s-here", setDestination });
  const tree = (shown: AgentMessageEntry) => (
    <TooltipProvider>
      <AgentMessageRow entry={shown} lookup={lookup} actions={actions} />
      <Toaster />
    </TooltipProvider>
  );
  const view = render(tree(entry));
  const rerender = (next: AgentMessageEntry) => view.rerender(tree(next));
  return { open, setDestination, rerender };
}

afterEach(() => vi.restoreAllMocks());

describe("the delivery line and its actions", () => {
  it.each([
    ["a failed message the user wrote", message("out", { human: true, delivery: receipt("failed", { reason: "deleted" }) }), "Not delivered", ["Retry"]],
    ["a failed message an agent wrote", message("out", { delivery: receipt("failed") }), "Not delivered", []],
    ["an unconfirmed message the user wrote", message("out", { human: true, delivery: receipt("uncertain") }), "Delivery unconfirmed", ["Check delivery", "Open chat", "Send again…"]],
    ["an unconfirmed message an agent wrote", message("out", { delivery: receipt("uncertain") }), "Delivery unconfirmed", ["Check delivery", "Open chat"]],
    ["an unconfirmed message without an id", message("out", { human: true, messageId: undefined, delivery: receipt("uncertain") }), "Delivery unconfirmed", []],
    ["a message queued behind a turn", message("out", { human: true, delivery: receipt("queued", { waiting: "turn" }) }), "Waiting for this turn to finish", []],
    ["a failed message this chat received", message("in", { human: true, delivery: receipt("failed") }), "Not delivered", []],
  ])("%s", (_name, entry, label, actions) => {
    mount(entry);
    const line = document.querySelector("[data-delivery]") as HTMLElement;
    expect(line).toHaveTextContent(label);
    expect(within(line).queryAllByRole("button").map((b) => b.textContent)).toEqual(actions);
  });

  it("a delivered message shows no line at all", () => {
    mount(message("out", { human: true, delivery: receipt("delivered") }));
    expect(document.querySelector("[data-delivery]")).toBeNull();
  });

  it("Open chat is not offered for a chat the page does not know", () => {
    mount(message("out", { human: true, delivery: receipt("uncertain") }), { known: false });
    expect(within(document.querySelector("[data-delivery]") as HTMLElement).queryByRole("button", { name: "Open chat" })).toBeNull();
  });

  it("the reason shows trimmed, beside the label", () => {
    mount(message("out", { human: true, delivery: receipt("failed", { reason: "  the chat was deleted " }) }));
    expect(screen.getByText("the chat was deleted")).toBeInTheDocument();
  });
});

describe("sending again", () => {
  it("Retry sends the same text, answer and request id again, once however often it is pressed", async () => {
    const reply = deferred();
    const sent = gateway(() => reply.promise);
    mount(message("out", { human: true, text: "Ship it?", replyTo: "msg-0", delivery: receipt("failed", { request_id: "app-first" }) }));
    const retry = screen.getByRole("button", { name: "Retry" });
    fireEvent.click(retry);
    fireEvent.click(retry);
    expect(retry).toBeDisabled();
    await act(async () => reply.resolve({}));
    expect(sent).toEqual([
      { method: "collab.send", params: { session_id: "s-here", to: THERE.handle, text: "Ship it?", reply_to: "msg-0", request_id: "app-first", report: false, hops: 0 } },
    ]);
    expect(retry).toBeEnabled();
  });

  it("Retry of a receipt without a request id makes a fresh one", async () => {
    const sent = gateway();
    mount(message("out", { human: true, delivery: receipt("failed") }));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]?.params.request_id).toMatch(/^app-./);
    expect(sent[0]?.params.reply_to).toBeNull();
  });

  it("a refused Retry says why in a toast and leaves the row as it was", async () => {
    gateway(() => {
      throw { type: "rpc", code: -32000, message: "the chat is gone" };
    });
    mount(message("out", { human: true, delivery: receipt("failed") }));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("Couldn’t send: the chat is gone")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Retry" })).toBeEnabled();
    expect(document.querySelector("[data-delivery]")).toHaveTextContent("Not delivered");
  });

  it("Send again… asks first, and Send copy sends with a new request id, then closes", async () => {
    const sent = gateway();
    mount(message("out", { human: true, text: "Hello", delivery: receipt("uncertain", { request_id: "app-first" }) }));
    fireEvent.click(screen.getByRole("button", { name: "Send again…" }));
    const group = screen.getByRole("group", { name: "Send a new copy" });
    expect(group).toHaveTextContent("It may already have arrived; a copy could reach it twice.");
    fireEvent.click(within(group).getByRole("button", { name: "Send copy" }));
    await vi.waitFor(() => expect(screen.queryByRole("group", { name: "Send a new copy" })).toBeNull());
    expect(sent.map((r) => [r.method, r.params.text])).toEqual([["collab.send", "Hello"]]);
    expect(sent[0]?.params.request_id).not.toBe("app-first");
    expect(sent[0]?.params.request_id).toMatch(/^app-./);
  });

  it("Cancel closes the question without sending", () => {
    const sent = gateway();
    mount(message("out", { human: true, delivery: receipt("uncertain") }));
    fireEvent.click(screen.getByRole("button", { name: "Send again…" }));
    fireEvent.click(within(screen.getByRole("group", { name: "Send a new copy" })).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("group", { name: "Send a new copy" })).toBeNull();
    expect(sent).toEqual([]);
  });
});

describe("checking delivery", () => {
  it("asks for the message's status, says it in a toast and shows the answer until the message's own receipt changes", async () => {
    const sent = gateway(() => ({ message_id: "msg-x", state: "failed", reason: "never arrived" }));
    const entry = message("out", { human: true, messageId: "msg-x", delivery: receipt("uncertain") });
    const { rerender } = mount(entry);
    fireEvent.click(screen.getByRole("button", { name: "Check delivery" }));
    await vi.waitFor(() => expect(document.querySelector("[data-delivery]")).toHaveTextContent("Not delivered"));
    expect(sent).toEqual([{ method: "collab.message_status", params: { session_id: "s-here", message_id: "msg-x" } }]);
    expect(await screen.findByText("Not delivered", { selector: "[data-sonner-toast] *" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Retry" })).toBeInTheDocument();
    rerender({ ...entry, delivery: receipt("queued", { waiting: "offline" }) });
    expect(document.querySelector("[data-delivery]")).toHaveTextContent("Waiting for its machine");
  });

  it("an answer without a receipt reads Delivered and the line goes", async () => {
    gateway(() => ({}));
    mount(message("out", { human: true, delivery: receipt("uncertain") }));
    fireEvent.click(screen.getByRole("button", { name: "Check delivery" }));
    expect(await screen.findByText("Delivered")).toBeInTheDocument();
    await vi.waitFor(() => expect(document.querySelector("[data-delivery]")).toBeNull());
  });

  it("a failed check says so and keeps the old line", async () => {
    gateway(() => {
      throw "The machine is offline.";
    });
    mount(message("out", { human: true, delivery: receipt("uncertain") }));
    fireEvent.click(screen.getByRole("button", { name: "Check delivery" }));
    expect(await screen.findByText("Couldn’t check: The machine is offline.")).toBeInTheDocument();
    expect(document.querySelector("[data-delivery]")).toHaveTextContent("Delivery unconfirmed");
    expect(screen.getByRole("button", { name: "Check delivery" })).toBeEnabled();
  });
});

describe("the header", () => {
  it("an incoming message names its sender with title and machine, and Reply points the composer at it", () => {
    const { setDestination } = mount(message("in", { messageId: "msg-7" }));
    const header = document.querySelector("[data-agent-message=in]") as HTMLElement;
    expect(header).toHaveTextContent("Codex · Review the docs · desk→Claude");
    fireEvent.click(screen.getByRole("button", { name: "Reply to Review the docs" }));
    expect(setDestination).toHaveBeenCalledWith({ handle: THERE.handle, title: THERE.title, agent_id: "codex", machine_name: "desk", reply_to: "msg-7" });
  });

  it("the sender's label opens its chat when the page knows it", () => {
    const { open } = mount(message("in"));
    fireEvent.click(screen.getByRole("button", { name: "Open Codex — Review the docs on desk" }));
    expect(open).toHaveBeenCalledWith("desk-host", "s-there");
  });

  it("an outgoing message the user wrote reads You → the peer", () => {
    mount(message("out", { human: true }), { known: false });
    expect(document.querySelector("[data-agent-message=out]")).toHaveTextContent("You→Codex · Review the docs · desk");
    expect(screen.queryByRole("button", { name: /^Reply/ })).toBeNull();
  });

  it.each([
    ["a title equal to the agent's name apart from case stands alone", { ...THERE, title: "CODEX", machine_name: HERE.machine_name }, "CODEX→Claude"],
    ["a sender on this machine shows no machine", { ...THERE, machine_name: HERE.machine_name }, "Codex · Review the docs→Claude"],
    ["a sender without a title", { handle: "s-9", agent_id: "codex" }, "Codex→Claude"],
    ["a sender of an agent no list knows", { handle: "s-9", agent_id: "gemini", title: "Plan" }, "gemini · Plan→Claude"],
  ])("%s", (_name, from, text) => {
    mount(message("in", { from }), { known: false });
    expect(document.querySelector("[data-agent-message=in]")?.firstElementChild).toHaveTextContent(text);
  });

  it("Reply to a sender without a title says this chat", () => {
    mount(message("in", { from: { handle: "s-9" } }), { known: false });
    expect(screen.getByRole("button", { name: "Reply to this chat" })).toBeInTheDocument();
  });
});
