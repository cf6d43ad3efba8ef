// The link and image rule of agent text: only absolute http(s) addresses survive; everything else
// (relative paths, file:, mailto:, javascript:, data:) becomes the empty string or plain text.

/** The URL when it parses as an absolute http: or https: address, else "". */
export function webUrlOrEmpty(url: unknown): string {
  if (typeof url !== "string" || url === "") return "";
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return "";
  }
  return parsed.protocol === "http:" || parsed.protocol === "https:" ? url : "";
}

export function isWebUrl(url: unknown): url is string {
  return webUrlOrEmpty(url) !== "";
}

const RASTER_DATA = /^data:image\/(?:png|jpeg|jpg|gif|webp|bmp|avif|x-icon|vnd\.microsoft\.icon);base64,[A-Za-z0-9+/=\s]*$/i;
const RASTER_TYPES = new Set(["image/png", "image/jpeg", "image/jpg", "image/gif", "image/webp", "image/bmp", "image/avif", "image/x-icon", "image/vnd.microsoft.icon"]);

/** A data: URL of a raster image; scripted formats such as SVG are never shown as images. */
export function isRasterDataUrl(url: string): boolean {
  return RASTER_DATA.test(url);
}

export function isRasterType(mediaType: unknown): boolean {
  return typeof mediaType === "string" && RASTER_TYPES.has(mediaType.toLowerCase());
}
