// A path drawn in the room its box has: whole when it fits, else with its leading folders dropped
// ("/…/rest"), measured again whenever the box changes size. The whole path is the tooltip.

import { useLayoutEffect, useRef, useState } from "react";

/** The longest tail of `path` that `fits`, dropping leading components; the last one stays. */
export function shortenPath(path: string, fits: (text: string) => boolean): string {
  if (fits(path)) return path;
  const absolute = path.startsWith("/");
  const parts = path.split("/").filter((p) => p !== "");
  for (let drop = 1; drop < parts.length; drop++) {
    const text = `${absolute ? "/…/" : "…/"}${parts.slice(drop).join("/")}`;
    if (fits(text) || drop === parts.length - 1) return text;
  }
  return path;
}

let canvas: HTMLCanvasElement | null = null;

function measurer(element: HTMLElement): (text: string) => number {
  canvas ??= document.createElement("canvas");
  const context = canvas.getContext("2d");
  if (context === null) return (text) => text.length * 7;
  const style = getComputedStyle(element);
  context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  return (text) => context.measureText(text).width;
}

export function ShortPath({ path, className = "" }: { path: string; className?: string }) {
  const box = useRef<HTMLSpanElement>(null);
  const [shown, setShown] = useState(path);
  useLayoutEffect(() => {
    const element = box.current;
    if (element === null) return;
    const measure = () => {
      const width = element.clientWidth;
      if (width === 0) {
        setShown(path);
        return;
      }
      const textWidth = measurer(element);
      setShown(shortenPath(path, (text) => textWidth(text) <= width));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [path]);
  return (
    <span ref={box} title={path} className={`block min-w-0 overflow-hidden whitespace-nowrap ${className}`}>
      {shown}
    </span>
  );
}
