import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KeyBar } from "./KeyBar";
import type { BarKey } from "./keys";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function bar() {
  const sent: string[] = [];
  render(<KeyBar ctrlArmed={false} onKey={(key: BarKey) => sent.push(key.key)} />);
  return sent;
}

const press = (name: string) => fireEvent.pointerDown(screen.getByRole("button", { name }), { isPrimary: true, button: 0 });

describe("KeyBar", () => {
  it("lists its keys in order, out of the tab order", () => {
    bar();
    const keys = screen.getAllByRole("button");
    expect(keys.map((k) => k.getAttribute("aria-label"))).toEqual(["Escape", "Tab", "Control", "Up", "Down", "Left", "Right", "Pipe", "Tilde", "Slash", "Dash"]);
    expect(keys.every((k) => k.tabIndex === -1)).toBe(true);
    expect(screen.getByRole("toolbar", { name: "Terminal keys" })).toBeInTheDocument();
  });

  it("a held arrow sends once at once, then every 60 ms from 400 ms, until released", () => {
    const sent = bar();
    press("Up");
    expect(sent).toEqual(["up"]);
    vi.advanceTimersByTime(399);
    expect(sent).toEqual(["up"]);
    vi.advanceTimersByTime(1 + 60);
    expect(sent).toEqual(["up", "up"]);
    vi.advanceTimersByTime(120);
    expect(sent).toEqual(["up", "up", "up", "up"]);
    fireEvent.pointerUp(screen.getByRole("button", { name: "Up" }));
    vi.advanceTimersByTime(1000);
    expect(sent).toHaveLength(4);
  });

  it.each([
    { name: "leaving the key", end: (el: HTMLElement) => fireEvent.pointerLeave(el) },
    { name: "a cancelled pointer", end: (el: HTMLElement) => fireEvent.pointerCancel(el) },
  ])("$name stops the repeat", ({ end }) => {
    const sent = bar();
    press("Left");
    vi.advanceTimersByTime(500);
    end(screen.getByRole("button", { name: "Left" }));
    const count = sent.length;
    vi.advanceTimersByTime(1000);
    expect(sent).toHaveLength(count);
  });

  it("a glyph key does not repeat; the click after a press is swallowed; a click alone sends once", () => {
    const sent = bar();
    press("Pipe");
    fireEvent.click(screen.getByRole("button", { name: "Pipe" }));
    vi.advanceTimersByTime(1000);
    expect(sent).toEqual(["|"]);
    fireEvent.click(screen.getByRole("button", { name: "Tilde" }));
    expect(sent).toEqual(["|", "~"]);
  });

  it("draws an armed Control as pressed", () => {
    render(<KeyBar ctrlArmed={true} onKey={() => {}} />);
    expect(screen.getByRole("button", { name: "Control" })).toHaveAttribute("aria-pressed", "true");
  });
});
