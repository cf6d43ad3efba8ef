// The card-coloured box behind the open chat's row. It is placed from the row's measured offset
// in the list, glides to a new row when the open chat changes, and is measured again whenever the
// list or an item changes size.

import { useLayoutEffect, useRef, useState, type RefObject } from "react";

type Box = { top: number; left: number; width: number; height: number };

export function ActiveHighlight({ list, activeKey }: { list: RefObject<HTMLElement | null>; activeKey: string | null }) {
  const [box, setBox] = useState<Box | null>(null);
  const [glide, setGlide] = useState(false);
  const previousKey = useRef<string | null>(null);

  // A new open chat glides the box there; the first placement and re-measures do not.
  useLayoutEffect(() => {
    setGlide(previousKey.current !== null && previousKey.current !== activeKey);
    previousKey.current = activeKey;
  }, [activeKey]);

  // Measured after every render: rows come, go and change size with the list.
  useLayoutEffect(() => {
    const container = list.current;
    if (container === null) return;
    const measure = () => {
      const row = container.querySelector<HTMLElement>('[aria-current="true"]');
      if (activeKey === null || row === null) {
        setBox(null);
        return;
      }
      const outer = container.getBoundingClientRect();
      const inner = row.getBoundingClientRect();
      const next = {
        top: inner.top - outer.top + container.scrollTop,
        left: inner.left - outer.left,
        width: inner.width,
        height: inner.height,
      };
      setBox((old) =>
        old !== null && old.top === next.top && old.left === next.left && old.width === next.width && old.height === next.height ? old : next,
      );
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(container);
    for (const child of Array.from(container.children)) observer.observe(child);
    return () => observer.disconnect();
  });

  if (box === null) return null;
  return (
    <div
      aria-hidden="true"
      className={`pointer-events-none absolute top-0 left-0 rounded-md bg-cx-card shadow-[0_0_0_1px_var(--cx-card-border)] ${
        glide ? "transition-[transform,width,height] duration-200 ease-out motion-reduce:transition-none" : ""
      }`}
      style={{ transform: `translate(${box.left}px, ${box.top}px)`, width: box.width, height: box.height }}
    />
  );
}
