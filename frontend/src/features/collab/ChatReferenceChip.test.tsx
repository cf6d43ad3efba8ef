import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { HostSession } from "../../model/mentions/sources";
import { ChatReferenceChip, chatExcerpt, decodeChatReference } from "./ChatReferenceChip";
import { makeLookup } from "./lookup";

const KNOWN: HostSession = { hostId: "desk-host", session: { id: "s-2", agent_info: { id: "codex", display_name: "Codex" }, workspace_path: "/w", created_at_ms: 0, title: "Docs" } };
const PART = { type: "chat_reference", handle: "desk/s-2", session_id: "s-2", agent_id: "codex", title: "Docs", machine_name: "desk", text: "[Chat Docs]\n\nUser: hi\n\n\nAgent: hello", fetched_at_ms: new Date(2026, 0, 5, 9, 7).getTime() };

describe("what a chat reference gave the agent", () => {
  it.each([
    ["the heading line is dropped and blank lines fold", "[Chat Docs on desk]\n\n  User: hi\n\n\nAgent: hello\n", "User: hi\nAgent: hello"],
    ["text without a heading stays", "User: hi", "User: hi"],
    ["a heading alone leaves nothing", "[Chat Docs]", ""],
  ])("%s", (_name, text, excerpt) => {
    expect(chatExcerpt(text)).toBe(excerpt);
  });

  it("a long text keeps an ellipsis and its last 360 characters", () => {
    const text = `${"a".repeat(40)}${"b".repeat(360)}`;
    expect(chatExcerpt(text)).toBe(`…${"b".repeat(360)}`);
  });

  it.each([
    ["no title", { ...PART, title: undefined }],
    ["a text that is a number", { ...PART, text: 4 }],
    ["nothing", null],
  ])("a reference with %s is unreadable", (_name, part) => {
    expect(decodeChatReference(part)).toBeNull();
  });
});

describe("the chat reference chip", () => {
  it("opens to the agent and machine, the excerpt and what was received, and opens the chat", () => {
    const open = vi.fn();
    const reference = decodeChatReference(PART);
    if (reference === null) throw new Error("unreadable fixture");
    render(<ChatReferenceChip part={reference} lookup={makeLookup([], [KNOWN], open)} now={new Date(2026, 0, 5, 18, 0).getTime()} />);
    fireEvent.click(screen.getByRole("button", { name: "Docs: what the agent received" }));
    const popover = screen.getByRole("group", { name: "What the agent received" });
    expect(popover).toHaveTextContent("Codex on desk");
    expect(popover).toHaveTextContent("User: hi Agent: hello");
    expect(popover).toHaveTextContent(`Read-only · ${(new TextEncoder().encode(PART.text).length / 1024).toFixed(1)} KB · fetched 09:07`);
    fireEvent.click(within(popover).getByRole("button", { name: "Open chat" }));
    expect(open).toHaveBeenCalledWith("desk-host", "s-2");
  });

  it("has no Open chat for a chat the page does not know", () => {
    const reference = decodeChatReference(PART);
    if (reference === null) throw new Error("unreadable fixture");
    render(<ChatReferenceChip part={reference} lookup={makeLookup([], [], vi.fn())} />);
    fireEvent.click(screen.getByRole("button", { name: "Docs: what the agent received" }));
    expect(within(screen.getByRole("group", { name: "What the agent received" })).queryByRole("button", { name: "Open chat" })).toBeNull();
  });
});
