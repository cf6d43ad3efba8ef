import { fireEvent, render, screen } from "@testing-library/react";
import { useMemo } from "react";
import { describe, expect, it, vi } from "vitest";
import { createRailKeys, type RailKeyActions } from "./railKeys";

function Rail(props: { actions: RailKeyActions; renaming: boolean }) {
  const keys = useMemo(() => createRailKeys(props.actions), [props.actions]);
  return (
    <>
      <div role="navigation" aria-label="Chats" onKeyDown={keys.keydown} onKeyUp={keys.keyup}>
        <button type="button" data-rail-item="chat" data-session="s1" data-chat-host="local" aria-current="page">
          First
        </button>
        {props.renaming ? <input aria-label="Chat name" defaultValue="Second" /> : null}
        <button type="button" data-rail-item="chat" data-session="s3" data-chat-host="local">
          Third
        </button>
      </div>
      <textarea aria-label="Message" />
    </>
  );
}

const actions = (): RailKeyActions => ({ openChat: vi.fn(), toggleProject: vi.fn(), toggleForks: vi.fn(), setKeyboardMode: vi.fn() });

describe("the sidebar's keys", () => {
  it("typing on a chat row goes to the composer", () => {
    render(<Rail actions={actions()} renaming={false} />);
    screen.getByRole("button", { name: "First" }).focus();
    fireEvent.keyDown(screen.getByRole("button", { name: "First" }), { key: "a" });
    expect(screen.getByRole("textbox", { name: "Message" })).toHaveFocus();
  });

  it.each([
    { name: "a letter", key: "a" },
    { name: "a paste", key: "v", ctrlKey: true },
    { name: "Home", key: "Home" },
    { name: "End", key: "End" },
    { name: "Left", key: "ArrowLeft" },
    { name: "Down", key: "ArrowDown" },
    { name: "Enter", key: "Enter" },
  ])("$name in the rename field stays in the field", ({ key, ctrlKey }) => {
    const a = actions();
    render(<Rail actions={a} renaming />);
    const field = screen.getByRole("textbox", { name: "Chat name" });
    field.focus();
    const event = new KeyboardEvent("keydown", { key, ctrlKey: ctrlKey === true, bubbles: true, cancelable: true });
    field.dispatchEvent(event);
    expect(field).toHaveFocus();
    expect(event.defaultPrevented).toBe(false);
    expect(a.openChat).not.toHaveBeenCalled();
    expect(a.setKeyboardMode).not.toHaveBeenCalled();
  });
});
