import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SegmentedControl } from "./SegmentedControl";

type Theme = "light" | "dark" | "system";
const OPTIONS = [
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
  { value: "system", label: "System" },
] as const;

function Harness({ onChange }: { onChange?: (value: Theme) => void }) {
  const [value, setValue] = useState<Theme>("light");
  return (
    <SegmentedControl
      label="Theme"
      value={value}
      options={OPTIONS}
      onChange={(next) => {
        onChange?.(next);
        setValue(next);
      }}
    />
  );
}

function reduceMotion(reduce: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: reduce && query.includes("prefers-reduced-motion"),
    media: query,
    addEventListener() {},
    removeEventListener() {},
  }));
}

afterEach(() => vi.unstubAllGlobals());

const highlight = () => screen.getByTestId("segment-highlight");

describe("SegmentedControl", () => {
  it("is a radio group whose click and arrow keys choose, wrapping at the ends", () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    const group = screen.getByRole("radiogroup", { name: "Theme" });
    expect(screen.getByRole("radio", { name: "Light" })).toHaveAttribute("aria-checked", "true");
    expect(screen.getByRole("radio", { name: "Dark" })).toHaveAttribute("tabindex", "-1");

    fireEvent.click(screen.getByRole("radio", { name: "Light" }));
    expect(onChange).not.toHaveBeenCalled();

    const steps: Array<[string, Theme]> = [
      ["ArrowLeft", "system"],
      ["ArrowRight", "light"],
      ["ArrowDown", "dark"],
    ];
    for (const [key, chosen] of steps) {
      fireEvent.keyDown(group, { key });
      const radio = screen.getByRole("radio", { name: OPTIONS.find((o) => o.value === chosen)?.label });
      expect(radio).toHaveAttribute("aria-checked", "true");
      expect(radio).toHaveFocus();
    }
    fireEvent.click(screen.getByRole("radio", { name: "System" }));
    expect(onChange.mock.calls.map(([v]) => v)).toEqual(["system", "light", "dark", "system"]);
  });

  it.each([
    { name: "slides after the first placement", reduce: false, afterChange: "true" },
    { name: "never slides with reduced motion", reduce: true, afterChange: "false" },
  ])("highlight $name", ({ reduce, afterChange }) => {
    reduceMotion(reduce);
    render(<Harness />);
    expect(highlight()).toHaveAttribute("data-animated", "false");
    expect(highlight().style.transition).toBe("none");
    fireEvent.click(screen.getByRole("radio", { name: "Dark" }));
    expect(highlight()).toHaveAttribute("data-animated", afterChange);
    if (afterChange === "true") expect(highlight().style.transition).toContain("200ms");
  });
});
