// @ts-check
// Minimal PNG writing and reading for the build's icon and the browser test's screenshots:
// 8-bit truecolour (RGB or RGBA), not interlaced. Anything else is refused with a clear error.

import { deflateSync, inflateSync } from "node:zlib";

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

/** @type {Uint32Array} */
const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

/** @param {Uint8Array} bytes */
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = /** @type {number} */ (CRC_TABLE[(c ^ b) & 0xff]) ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/**
 * @param {string} type
 * @param {Uint8Array} data
 */
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/**
 * The Paeth predictor of the format's filter type 4.
 * @param {number} a left
 * @param {number} b above
 * @param {number} c above left
 */
function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

/**
 * The prediction for byte i of a row from its neighbours, as filter type `type` defines it.
 * @param {number} type
 * @param {Uint8Array} row the reconstructed (or raw) current row
 * @param {Uint8Array} prev the previous row, all zero for the first
 * @param {number} i
 * @param {number} bpp bytes per pixel
 */
function predict(type, row, prev, i, bpp) {
  const left = i >= bpp ? /** @type {number} */ (row[i - bpp]) : 0;
  const up = /** @type {number} */ (prev[i]);
  const upLeft = i >= bpp ? /** @type {number} */ (prev[i - bpp]) : 0;
  switch (type) {
    case 0:
      return 0;
    case 1:
      return left;
    case 2:
      return up;
    case 3:
      return (left + up) >> 1;
    case 4:
      return paeth(left, up, upLeft);
    default:
      throw new Error(`png: unknown filter type ${type}`);
  }
}

/**
 * Encodes pixels as a PNG.
 * @param {{ width: number, height: number, channels: 3 | 4, data: Uint8Array, filter?: number }} image
 *   `data` holds rows top to bottom, `channels` bytes per pixel; `filter` (0-4, default 0) is applied
 *   to every row.
 * @returns {Buffer}
 */
export function encodePng({ width, height, channels, data, filter = 0 }) {
  const stride = width * channels;
  if (data.length !== stride * height) {
    throw new Error(`png: expected ${stride * height} bytes of pixels, got ${data.length}`);
  }
  const raw = Buffer.alloc((stride + 1) * height);
  /** @type {Uint8Array} */
  let prev = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const row = data.subarray(y * stride, (y + 1) * stride);
    const out = y * (stride + 1);
    raw[out] = filter;
    for (let i = 0; i < stride; i++) {
      raw[out + 1 + i] = (/** @type {number} */ (row[i]) - predict(filter, row, prev, i, channels)) & 0xff;
    }
    prev = row;
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = channels === 4 ? 6 : 2; // colour type: RGBA or RGB
  header[10] = 0; // compression
  header[11] = 0; // filter method
  header[12] = 0; // no interlace
  return Buffer.concat([
    SIGNATURE,
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", new Uint8Array(0)),
  ]);
}

/**
 * Decodes a PNG into RGBA pixels (RGB images get an opaque alpha channel).
 * @param {Uint8Array} bytes
 * @returns {{ width: number, height: number, colorType: number, bitDepth: number, data: Uint8Array }}
 */
export function decodePng(bytes) {
  const buf = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (buf.length < SIGNATURE.length || !buf.subarray(0, 8).equals(SIGNATURE)) {
    throw new Error("png: not a PNG file");
  }
  let offset = 8;
  let width = 0;
  let height = 0;
  let bitDepth = 0;
  let colorType = 0;
  let interlace = 0;
  /** @type {Buffer[]} */
  const idat = [];
  while (offset + 8 <= buf.length) {
    const length = buf.readUInt32BE(offset);
    const type = buf.toString("ascii", offset + 4, offset + 8);
    const end = offset + 8 + length;
    if (end + 4 > buf.length) throw new Error(`png: chunk ${type} runs past the end of the file`);
    const data = buf.subarray(offset + 8, end);
    if (buf.readUInt32BE(end) !== crc32(buf.subarray(offset + 4, end))) {
      throw new Error(`png: bad checksum in chunk ${type}`);
    }
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      bitDepth = /** @type {number} */ (data[8]);
      colorType = /** @type {number} */ (data[9]);
      interlace = /** @type {number} */ (data[12]);
    } else if (type === "IDAT") {
      idat.push(data);
    } else if (type === "IEND") {
      break;
    }
    offset = end + 4;
  }
  if (width === 0 || height === 0) throw new Error("png: no image header");
  if (bitDepth !== 8 || (colorType !== 2 && colorType !== 6) || interlace !== 0) {
    throw new Error(
      `png: unsupported format (bit depth ${bitDepth}, colour type ${colorType}, interlace ${interlace})`,
    );
  }
  const channels = colorType === 6 ? 4 : 3;
  const stride = width * channels;
  const raw = inflateSync(Buffer.concat(idat));
  if (raw.length !== (stride + 1) * height) {
    throw new Error(`png: expected ${(stride + 1) * height} bytes of image data, got ${raw.length}`);
  }
  const rgba = new Uint8Array(width * height * 4);
  /** @type {Uint8Array} */
  let prev = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const base = y * (stride + 1);
    const filter = /** @type {number} */ (raw[base]);
    const row = new Uint8Array(stride);
    for (let i = 0; i < stride; i++) {
      row[i] = (/** @type {number} */ (raw[base + 1 + i]) + predict(filter, row, prev, i, channels)) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      const src = x * channels;
      const dst = (y * width + x) * 4;
      rgba[dst] = /** @type {number} */ (row[src]);
      rgba[dst + 1] = /** @type {number} */ (row[src + 1]);
      rgba[dst + 2] = /** @type {number} */ (row[src + 2]);
      rgba[dst + 3] = channels === 4 ? /** @type {number} */ (row[src + 3]) : 255;
    }
    prev = row;
  }
  return { width, height, colorType, bitDepth, data: rgba };
}
