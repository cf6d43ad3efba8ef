// A one-of-many choice drawn as a row of segments. The highlight behind the chosen segment slides
// to a new choice; it jumps without sliding the first time it is placed (nothing to slide from) and
// when the system asks for reduced motion.
//
//   <SegmentedControl label="Theme" value={theme} onChange={setTheme}
//     options={[{ value: "light", label: "Light" }, { value: "dark", label: "Dark" }]} />

import { useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";

export type SegmentedOption<V extends string> = { value: V; label: string };

export type SegmentedControlProps<V extends string> = {
  value: V;
  onChange: (value: V) => void;
  options: ReadonlyArray<SegmentedOption<V>>;
  /** The group's accessible name. */
  label: string;
};

const SLIDE_MS = 200;

function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

type Place = { left: number; width: number; animate: boolean };

export function SegmentedControl<V extends string>({ value, onChange, options, label }: SegmentedControlProps<V>) {
  const buttons = useRef(new Map<V, HTMLButtonElement>());
  const [place, setPlace] = useState<Place | null>(null);
  const placed = useRef(false);

  useLayoutEffect(() => {
    const button = buttons.current.get(value);
    if (button === undefined) {
      setPlace(null);
      return;
    }
    const animate = placed.current && !reducedMotion();
    placed.current = true;
    setPlace({ left: button.offsetLeft, width: button.offsetWidth, animate });
  }, [value, options]);

  const move = (event: KeyboardEvent, by: number) => {
    const at = options.findIndex((o) => o.value === value);
    const next = options[(at + by + options.length) % options.length];
    if (next === undefined) return;
    event.preventDefault();
    onChange(next.value);
    buttons.current.get(next.value)?.focus();
  };

  return (
    <div
      role="radiogroup"
      aria-label={label}
      className="relative inline-flex rounded-lg border border-cx-card-border bg-cx-canvas p-0.5"
      onKeyDown={(event) => {
        if (event.key === "ArrowRight" || event.key === "ArrowDown") move(event, 1);
        else if (event.key === "ArrowLeft" || event.key === "ArrowUp") move(event, -1);
      }}
    >
      {place !== null && (
        <span
          aria-hidden
          data-testid="segment-highlight"
          data-animated={place.animate}
          className="absolute top-0.5 bottom-0.5 left-0 rounded-md bg-cx-chip shadow-sm"
          style={{
            width: place.width,
            transform: `translateX(${place.left}px)`,
            transition: place.animate ? `transform ${SLIDE_MS}ms ease, width ${SLIDE_MS}ms ease` : "none",
          }}
        />
      )}
      {options.map((option, index) => {
        const chosen = option.value === value;
        // Some segment must take the focus even when the value is none of them.
        const tabbable = chosen || (index === 0 && !options.some((o) => o.value === value));
        return (
          <button
            key={option.value}
            ref={(element) => {
              if (element === null) buttons.current.delete(option.value);
              else buttons.current.set(option.value, element);
            }}
            type="button"
            role="radio"
            aria-checked={chosen}
            tabIndex={tabbable ? 0 : -1}
            onClick={() => {
              if (!chosen) onChange(option.value);
            }}
            className={`relative z-[1] h-[26px] rounded-md px-2.5 text-[12.5px] ${chosen ? "font-medium text-cx-text" : "text-cx-text-2"}`}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}
