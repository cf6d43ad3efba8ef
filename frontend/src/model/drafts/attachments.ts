// Turning image files into attachments: the bytes as standard Base64, the type (PNG when the file
// names none) and the name that labels the thumbnail.

import type { Attachment } from "./content";
import { nextAttachmentId } from "./store";

const SLICE = 32_768;

/** Standard Base64 of `bytes`, built through a binary string in slices so large files fit. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let at = 0; at < bytes.length; at += SLICE) {
    binary += String.fromCharCode(...bytes.subarray(at, at + SLICE));
  }
  return btoa(binary);
}

/** Reads one image file; rejects when the file cannot be read. */
export async function readImageFile(file: File): Promise<Attachment> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  return { id: nextAttachmentId(), media_type: file.type || "image/png", base64: bytesToBase64(bytes), name: file.name };
}

export function isImageFile(file: File): boolean {
  return file.type.startsWith("image/");
}

/** The data URL that shows an attachment or an image block. */
export function dataUrl(image: { media_type: string; base64: string }): string {
  return `data:${image.media_type};base64,${image.base64}`;
}
