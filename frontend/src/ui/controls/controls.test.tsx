import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installMedia } from "../../test/media";
import { ActionMenu, type MenuItem } from "./ActionMenu";
import { Button } from "./Button";
import { ConfirmDialog } from "./ConfirmDialog";
import { InlineEdit } from "./InlineEdit";
import { Popover } from "./Popover";
import { Tooltip, TooltipProvider } from "./Tooltip";

let restore = () => {};
afterEach(() => restore());

const ITEMS = (onRename: () => void): MenuItem[] => [
  { label: "Rename", hint: "F2", onSelect: onRename },
  { label: "Move to", items: [{ label: "Project A" }, { label: "Project B" }] },
  { label: "Delete", danger: true, separatorBefore: true },
];

describe("ActionMenu", () => {
  it("on a wide screen is a dropdown that opens on pointer down, without Cancel", async () => {
    restore = installMedia({ narrow: false });
    const onRename = vi.fn();
    render(<ActionMenu trigger={<button>More</button>} items={ITEMS(onRename)} />);
    fireEvent.pointerDown(screen.getByText("More"), { button: 0, ctrlKey: false });
    const menu = await screen.findByRole("menu");
    expect(menu).not.toHaveAttribute("data-cx-sheet");
    expect(screen.getAllByRole("menuitem").map((i) => i.textContent)).toEqual(["RenameF2", "Move to›", "Delete"]);
    fireEvent.click(screen.getByText("Rename"));
    expect(onRename).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
  });

  it("on a phone is a sheet opened by a click, ending with Cancel; a submenu is a sheet that starts with Back", async () => {
    restore = installMedia({ narrow: true, noHover: true });
    render(<ActionMenu trigger={<button>More</button>} items={ITEMS(() => {})} />);
    fireEvent.pointerDown(screen.getByText("More"), { button: 0, ctrlKey: false });
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(screen.getByText("More"));
    const sheet = await screen.findByRole("menu");
    expect(sheet).toHaveAttribute("data-cx-sheet");
    expect(screen.getAllByRole("menuitem").map((i) => i.textContent)).toEqual(["RenameF2", "Move to›", "Delete", "Cancel"]);

    fireEvent.click(screen.getByText("Move to"));
    const menus = await screen.findAllByRole("menu");
    const sub = menus.find((m) => m !== sheet);
    expect(sub).toHaveAttribute("data-cx-sheet");
    expect([...(sub?.querySelectorAll('[role="menuitem"]') ?? [])].map((i) => i.textContent)).toEqual(["‹Back", "Project A", "Project B"]);

    fireEvent.click(screen.getByText("Back"));
    await waitFor(() => expect(screen.getAllByRole("menu")).toHaveLength(1));
    fireEvent.click(screen.getByText("Cancel"));
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
  });
});

describe("Tooltip", () => {
  function Tipped({ disabled = false }) {
    return (
      <TooltipProvider delayDuration={0}>
        <Tooltip content="Close terminal" disabled={disabled}>
          <Button disabled={disabled}>x</Button>
        </Tooltip>
      </TooltipProvider>
    );
  }

  it("never appears on a device without hover", async () => {
    restore = installMedia({ noHover: true });
    render(<Tipped />);
    fireEvent.pointerMove(screen.getByText("x"), { pointerType: "mouse" });
    fireEvent.focus(screen.getByText("x"));
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("on a desktop shows for a disabled button on hover, but not for a touch", async () => {
    restore = installMedia({});
    render(<Tipped disabled />);
    const wrapper = screen.getByText("x").parentElement as HTMLElement;
    expect(wrapper.tabIndex).toBe(0);
    fireEvent.pointerMove(wrapper, { pointerType: "touch" });
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByRole("tooltip")).toBeNull();
    fireEvent.pointerMove(wrapper, { pointerType: "mouse" });
    expect(await screen.findByRole("tooltip")).toHaveTextContent("Close terminal");
  });

  it("does not appear for focus that came from a pointer or from script", async () => {
    restore = installMedia({});
    render(<Tipped />);
    const button = screen.getByText("x");
    vi.spyOn(button, "matches").mockImplementation((selector: string) => selector !== ":focus-visible");
    act(() => button.focus());
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});

describe("ConfirmDialog", () => {
  it("ignores Escape and clicks outside while its action runs, and shows a failure", async () => {
    restore = installMedia({});
    let finish: (ok: boolean) => void = () => {};
    const onOpenChange = vi.fn();
    function Dialog() {
      const [open, setOpen] = useState(true);
      return (
        <ConfirmDialog
          open={open}
          onOpenChange={(next) => {
            onOpenChange(next);
            setOpen(next);
          }}
          title="Remove machine?"
          body="Its chats stay on the machine."
          confirmLabel="Remove"
          danger
          onConfirm={() => new Promise<void>((resolve, reject) => (finish = (ok) => (ok ? resolve() : reject("Couldn't remove it"))))}
        />
      );
    }
    render(<Dialog />);
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    expect(screen.getByRole("button", { name: "Cancel" })).toBeDisabled();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    fireEvent.pointerDown(document.body);
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(onOpenChange).not.toHaveBeenCalled();

    await act(async () => finish(false));
    expect(screen.getByRole("alert")).toHaveTextContent("Couldn't remove it");
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });
});

describe("Popover", () => {
  it("its toggle button closes it instead of closing and reopening it", async () => {
    restore = installMedia({});
    function WithToggle() {
      const [open, setOpen] = useState(false);
      return (
        <Popover
          open={open}
          onOpenChange={setOpen}
          toggleId="filters"
          anchor={
            <button data-cx-popover-toggle="filters" onClick={() => setOpen((was) => !was)}>
              Filters
            </button>
          }
        >
          <p>Only unread</p>
        </Popover>
      );
    }
    // A press as a pointer makes it: pointer down (where outside clicks are seen), then the click.
    const press = (target: Element) => {
      fireEvent.pointerDown(target, { button: 0 });
      fireEvent.mouseDown(target, { button: 0 });
      fireEvent.pointerUp(target, { button: 0 });
      fireEvent.click(target);
    };
    render(<WithToggle />);
    const toggle = screen.getByText("Filters");
    // The popover starts watching for outside presses just after it opens.
    const settle = () => new Promise((r) => setTimeout(r, 10));
    press(toggle);
    expect(await screen.findByText("Only unread")).toBeInTheDocument();
    await settle();
    press(toggle);
    await settle();
    expect(screen.queryByText("Only unread")).toBeNull();
    press(toggle);
    expect(await screen.findByText("Only unread")).toBeInTheDocument();
    await settle();
    press(document.body);
    await waitFor(() => expect(screen.queryByText("Only unread")).toBeNull());
  });
});

describe("InlineEdit", () => {
  it("commits once on Enter, is blocked by its validator, and cancels on Escape", () => {
    const onCommit = vi.fn();
    const onCancel = vi.fn();
    const view = render(
      <InlineEdit label="Chat title" value="Old" onCommit={onCommit} onCancel={onCancel} validate={(v) => (v.trim() ? null : "A title is needed")} />,
    );
    const input = screen.getByRole("textbox", { name: "Chat title" });
    expect(input).toHaveFocus();
    expect([(input as HTMLInputElement).selectionStart, (input as HTMLInputElement).selectionEnd]).toEqual([0, 3]);
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(screen.getByRole("alert")).toHaveTextContent("A title is needed");
    expect(onCommit).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: "New" } });
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.blur(input);
    expect(onCommit.mock.calls).toEqual([["New"]]);
    view.unmount();

    render(<InlineEdit label="Chat title" value="Old" onCommit={onCommit} onCancel={onCancel} />);
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Escape" });
    fireEvent.blur(screen.getByRole("textbox"));
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(onCommit).toHaveBeenCalledTimes(1);
  });
});
