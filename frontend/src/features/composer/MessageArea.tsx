// The composer's growing text box. The box measures its text each time it is drawn, which makes
// the browser lay the page out there and then, so it is drawn again only when what it shows
// changes: its event handlers reach the newest ones the composer gave it, and a composer drawing
// that changes only those (a moved caret, a focus, its screen drawn again) leaves the box alone.
// A change of its width (a side panel, the sidebar's edge dragged) draws it again, since its text
// may then take more or fewer lines.
//
//   <MessageArea ref={area} value={text} minRows={3} maxRows={7} onChange={...} onKeyDown={...} />

import { memo, useCallback, useEffect, useMemo, useRef, useState, type Ref } from "react";
import TextareaAutosize, { type TextareaAutosizeProps } from "react-textarea-autosize";
import { useLatest } from "../../shared/latest";

export type MessageAreaProps = TextareaAutosizeProps & { ref?: Ref<HTMLTextAreaElement> };

type Handler = (event: unknown) => void;

const Box = memo(TextareaAutosize);

const isHandler = (name: string, value: unknown) => /^on[A-Z]/.test(name) && typeof value === "function";

function assign<T>(ref: Ref<T> | undefined, node: T | null): void {
  if (typeof ref === "function") ref(node);
  else if (ref != null) (ref as { current: T | null }).current = node;
}

export function MessageArea({ ref: given, ...props }: MessageAreaProps) {
  const latest = useLatest(props);
  // Which handlers the box has: one stable function each, calling the composer's newest one.
  const names = Object.keys(props)
    .filter((name) => isHandler(name, (props as Record<string, unknown>)[name]))
    .sort()
    .join(" ");
  const handlers = useMemo(() => {
    const out: Record<string, Handler> = {};
    for (const name of names === "" ? [] : names.split(" ")) {
      out[name] = (event) => ((latest.current as Record<string, unknown>)[name] as Handler | undefined)?.(event);
    }
    return out;
  }, [names, latest]);

  // The width it was last measured at; only a change from it draws the box again.
  const [width, setWidth] = useState<number | null>(null);
  const node = useRef<HTMLTextAreaElement | null>(null);
  const ref = useCallback(
    (element: HTMLTextAreaElement | null) => {
      node.current = element;
      assign(given, element);
    },
    [given],
  );
  useEffect(() => {
    const element = node.current;
    if (element === null || typeof ResizeObserver !== "function") return;
    let measured = element.clientWidth;
    const observer = new ResizeObserver(() => {
      const now = element.clientWidth;
      if (now === measured) return;
      measured = now;
      setWidth(now);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const shown: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(props)) if (!isHandler(name, value)) shown[name] = value;
  return <Box {...(shown as MessageAreaProps)} {...handlers} ref={ref} data-width={width ?? undefined} />;
}
