// The page's one image view: attachment thumbnails, images in transcripts and in agent text. A
// remote image waits behind a "Load image" button until the user allows it (or the setting allows
// all), a data: image is shown only for raster types, and pressing a shown image opens it in the
// full-window viewer: the chat screen's when one is provided, else one of its own.

import { createContext, useContext, useState, type MouseEvent } from "react";
import { ImageViewer } from "./ImageViewer";
import { useStore } from "../../shared/store";
import { settingsStore } from "../../platform/storage/settings";
import { isRasterDataUrl, isWebUrl } from "./urls";

/** Opens the full-window viewer; the chat screen provides it. */
export type OpenImage = (image: { src: string; alt: string; caption?: string }) => void;
export const ImageViewerContext = createContext<OpenImage | null>(null);

// Addresses the user chose to load, for the rest of the page's life.
const allowedAddresses = new Set<string>();

export function imageLabel(src: string, alt: string): string {
  try {
    const host = new URL(src).host;
    return alt === "" ? host : `${alt} \u00b7 ${host}`;
  } catch {
    return src;
  }
}

export type ImageViewProps = { src: unknown; alt?: string; caption?: string; className?: string; buttonClassName?: string };

export function ImageView({ src, alt = "", caption, className = "", buttonClassName = "inline-block max-w-full cursor-zoom-in text-left" }: ImageViewProps) {
  const loadRemote = useStore(settingsStore, (s) => s.loadRemoteImages);
  const open = useContext(ImageViewerContext);
  const [, setAllowed] = useState(0);
  const [viewing, setViewing] = useState(false);
  const address = typeof src === "string" ? src : "";
  const remote = isWebUrl(address);
  if (!remote && !isRasterDataUrl(address)) return <span className="text-cx-text-2">{alt}</span>;

  if (remote && !loadRemote && !allowedAddresses.has(address)) {
    return (
      <button
        type="button"
        title={address}
        className="inline-flex max-w-full items-center gap-2 rounded-md border border-cx-border px-2 py-1 text-[12.5px] text-cx-text-2 hover:bg-cx-chip"
        onClick={(event) => {
          event.stopPropagation();
          allowedAddresses.add(address);
          setAllowed((n) => n + 1);
        }}
      >
        <span className="truncate">{imageLabel(address, alt)}</span>
        <span className="shrink-0 font-medium text-cx-blue">Load image</span>
      </button>
    );
  }

  const label = `View ${caption ?? (alt !== "" ? alt : "image")}`;
  const view = (event: MouseEvent) => {
    event.stopPropagation();
    if (open !== null) open({ src: address, alt, caption });
    else setViewing(true);
  };
  return (
    <>
      <button type="button" aria-label={label} onClick={view} className={buttonClassName}>
        <img src={address} alt={alt} referrerPolicy="no-referrer" className={className} draggable={false} />
      </button>
      {viewing && <ImageViewer src={address} alt={alt} caption={caption} onClose={() => setViewing(false)} />}
    </>
  );
}
