// The full-window image viewer: the image fitted to the window, "1" for its actual size and "0" to
// fit it again, Escape, back or a click beside it to close.

import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useBackClose } from "../../model/nav/overlay";
import { useNarrow } from "../controls/media";

export function ImageViewer({ src, alt, caption, onClose }: { src: string; alt?: string; caption?: string; onClose: () => void }) {
  const narrow = useNarrow();
  const [natural, setNatural] = useState<{ w: number; h: number } | null>(null);
  const [actual, setActual] = useState(false);
  const [viewport, setViewport] = useState(() => ({ w: window.innerWidth, h: window.innerHeight }));
  const image = useRef<HTMLImageElement>(null);
  useBackClose(true, onClose);

  useEffect(() => {
    const onResize = () => setViewport({ w: window.innerWidth, h: window.innerHeight });
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const margin = narrow ? 32 : 64;
  const room = { w: Math.max(1, viewport.w - margin), h: Math.max(1, viewport.h - margin) };
  const scale = natural === null ? 1 : Math.min(1, room.w / natural.w, room.h / natural.h);
  const zoomable = natural !== null && scale < 1;

  useEffect(() => {
    if (!zoomable) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.metaKey || event.ctrlKey || event.altKey) return;
      if (event.key === "1") setActual(true);
      else if (event.key === "0") setActual(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [zoomable]);

  const size =
    natural === null ? undefined : actual && zoomable ? { width: natural.w, height: natural.h } : { width: natural.w * scale, height: natural.h * scale };
  const title = caption || alt || "Image";
  return (
    <Dialog.Root open onOpenChange={(next) => !next && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/[0.82]" />
        <Dialog.Content
          className="fixed inset-0 z-[60] flex items-center justify-center overflow-auto outline-none"
          aria-describedby={zoomable ? "image-viewer-hint" : undefined}
          onClick={(event) => {
            if (event.target === event.currentTarget) onClose();
          }}
          onEscapeKeyDown={(event) => {
            event.preventDefault();
            onClose();
          }}
        >
          <Dialog.Title className="sr-only">{title}</Dialog.Title>
          {zoomable && (
            <Dialog.Description id="image-viewer-hint" className="sr-only">
              Press 1 for actual size, 0 to fit the window.
            </Dialog.Description>
          )}
          <img
            ref={image}
            src={src}
            alt={alt ?? ""}
            style={size}
            className={zoomable ? (actual ? "cursor-zoom-out" : "cursor-zoom-in") : ""}
            onLoad={(event) => setNatural({ w: event.currentTarget.naturalWidth, h: event.currentTarget.naturalHeight })}
            onClick={() => zoomable && setActual((a) => !a)}
          />
          {caption !== undefined && caption !== "" && (
            <div className="fixed inset-x-0 bottom-0 bg-black/60 px-4 py-2 pb-[max(8px,var(--cx-safe-bottom))] text-center text-[13px] text-white">
              {caption}
            </div>
          )}
          <button
            type="button"
            aria-label="Close image"
            onClick={onClose}
            className="fixed top-[max(12px,var(--cx-safe-top))] right-[max(12px,var(--cx-safe-right))] flex size-9 items-center justify-center rounded-full bg-black/60 text-white"
          >
            <X className="size-4" />
          </button>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
