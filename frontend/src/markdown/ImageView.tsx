// An image in a transcript or in agent text. A remote image waits behind a "Load image" button
// until the user allows it (or the setting allows all), a data: image is shown only for raster
// types, and pressing a shown image hands it to the page's image viewer when one is provided.

import { createContext, useContext, useState, type MouseEvent } from "react";
import { useStore } from "../state/store";
import { settingsStore } from "../storage/settings";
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

export type ImageViewProps = { src: unknown; alt?: string; caption?: string; className?: string };

export function ImageView({ src, alt = "", caption, className = "" }: ImageViewProps) {
  const loadRemote = useStore(settingsStore, (s) => s.loadRemoteImages);
  const open = useContext(ImageViewerContext);
  const [, setAllowed] = useState(0);
  const remote = isWebUrl(src);
  const raster = typeof src === "string" && isRasterDataUrl(src);
  if (!remote && !raster) return <span className="text-cx-text-2">{alt}</span>;
  const address = src as string;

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
    open?.({ src: address, alt, caption });
  };
  return (
    <button type="button" aria-label={label} onClick={view} className="inline-block max-w-full cursor-zoom-in text-left">
      <img src={address} alt={alt} referrerPolicy="no-referrer" className={className} />
    </button>
  );
}
