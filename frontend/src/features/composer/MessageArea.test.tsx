import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MessageArea } from "./MessageArea";

afterEach(() => vi.unstubAllGlobals());

// The box measures its text through the computed style of the page, once each time it is drawn.
const measurings = () => vi.spyOn(window, "getComputedStyle");

describe("the composer's text box", () => {
  it("is measured again only when what it shows changes, and its events reach the newest handlers", () => {
    const first = vi.fn();
    const firstKeys = vi.fn();
    const { rerender } = render(<MessageArea aria-label="Message" value="hello" minRows={1} maxRows={7} onChange={first} onKeyDown={firstKeys} />);
    const measured = measurings();

    const newest = vi.fn();
    const keys = vi.fn();
    rerender(<MessageArea aria-label="Message" value="hello" minRows={1} maxRows={7} onChange={newest} onKeyDown={keys} />);
    expect(measured).not.toHaveBeenCalled();

    fireEvent.change(screen.getByLabelText("Message"), { target: { value: "hello!" } });
    fireEvent.keyDown(screen.getByLabelText("Message"), { key: "a" });
    expect(first).not.toHaveBeenCalled();
    expect(firstKeys).not.toHaveBeenCalled();
    expect(newest).toHaveBeenCalledTimes(1);
    expect(keys).toHaveBeenCalledTimes(1);

    for (const change of [{ value: "hello!" }, { placeholder: "Reply" }, { maxRows: 3 }, { disabled: true }]) {
      measured.mockClear();
      rerender(<MessageArea aria-label="Message" value="hello" minRows={1} maxRows={7} onChange={newest} {...change} />);
      expect(measured, JSON.stringify(change)).toHaveBeenCalled();
    }
  });

  it("drops a handler the composer no longer gives", () => {
    const keys = vi.fn();
    const { rerender } = render(<MessageArea aria-label="Message" value="" onKeyDown={keys} />);
    rerender(<MessageArea aria-label="Message" value="" />);
    fireEvent.keyDown(screen.getByLabelText("Message"), { key: "a" });
    expect(keys).not.toHaveBeenCalled();
  });

  it("is measured again when its width changes, not when a resize leaves the width as it was", () => {
    const observed: Array<() => void> = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(callback: () => void) {
          observed.push(callback);
        }
        observe() {}
        disconnect() {}
      },
    );
    let width = 600;
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(() => width);
    const area: { current: HTMLTextAreaElement | null } = { current: null };
    render(<MessageArea ref={area} aria-label="Message" value="a long line" />);
    expect(area.current).toBe(screen.getByLabelText("Message"));
    const measured = measurings();

    act(() => observed.forEach((callback) => callback()));
    expect(measured).not.toHaveBeenCalled();
    width = 320;
    act(() => observed.forEach((callback) => callback()));
    expect(measured).toHaveBeenCalled();
  });
});
