// @vitest-environment node
import { describe, expect, it } from "vitest";
import { deflateSync } from "node:zlib";
import { decodePng, encodePng } from "./png.mjs";

/**
 * Pixels that exercise every predictor: gradients, wrap-around sums and a hard edge.
 * @param {number} width @param {number} height @param {3 | 4} channels
 */
function pattern(width, height, channels) {
  const data = new Uint8Array(width * height * channels);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      for (let c = 0; c < channels; c++) {
        data[(y * width + x) * channels + c] = (x * 37 + y * 91 + c * 53 + (x > width / 2 ? 200 : 0)) & 0xff;
      }
    }
  }
  return data;
}

/**
 * The same pixels widened to RGBA, as the decoder answers.
 * @param {Uint8Array} data @param {3 | 4} channels
 */
function asRgba(data, channels) {
  if (channels === 4) return data;
  const out = new Uint8Array((data.length / 3) * 4);
  for (let i = 0, j = 0; i < data.length; i += 3, j += 4) {
    out.set(data.subarray(i, i + 3), j);
    out[j + 3] = 255;
  }
  return out;
}

describe("png", () => {
  /** @type {{ channels: 3 | 4, filter: number }[]} */
  const rows = [];
  for (const channels of /** @type {const} */ ([3, 4])) {
    for (const filter of [0, 1, 2, 3, 4]) rows.push({ channels, filter });
  }

  it.each(rows)("round-trips $channels channels with filter $filter", ({ channels, filter }) => {
    // An odd width catches stride mistakes; several rows make the "up" predictors matter.
    const width = 7;
    const height = 5;
    const data = pattern(width, height, channels);
    const decoded = decodePng(encodePng({ width, height, channels, data, filter }));
    expect(decoded.width).toBe(width);
    expect(decoded.height).toBe(height);
    expect(decoded.colorType).toBe(channels === 4 ? 6 : 2);
    expect(Array.from(decoded.data)).toEqual(Array.from(asRgba(data, channels)));
  });

  it("refuses what it cannot read", () => {
    const good = encodePng({ width: 2, height: 2, channels: 4, data: pattern(2, 2, 4) });

    const corrupt = Buffer.from(good);
    corrupt[corrupt.length - 20] ^= 0xff; // inside the IDAT chunk

    const palette = Buffer.from(good);
    palette[8 + 8 + 9] = 3; // IHDR colour type: palette (checksum fixed below)
    const ihdrStart = 8;
    const crcAt = ihdrStart + 8 + 13;
    palette.writeUInt32BE(crcOf(palette.subarray(ihdrStart + 4, crcAt)), crcAt);

    const cases = [
      { name: "not a PNG", bytes: Buffer.from("GIF89a...."), error: "png: not a PNG file" },
      { name: "checksum", bytes: corrupt, error: "png: bad checksum in chunk IDAT" },
      {
        name: "palette image",
        bytes: palette,
        error: "png: unsupported format (bit depth 8, colour type 3, interlace 0)",
      },
      { name: "truncated", bytes: good.subarray(0, good.length - 16), error: "png: chunk IDAT runs past the end of the file" },
    ];
    for (const c of cases) {
      expect(() => decodePng(c.bytes), c.name).toThrow(c.error);
    }
  });

  it("checks the amount of pixel data against the header", () => {
    expect(() => encodePng({ width: 3, height: 3, channels: 4, data: new Uint8Array(35) })).toThrow(
      "png: expected 36 bytes of pixels, got 35",
    );
    // A stream one row short of what the header promises.
    const header = Buffer.alloc(13);
    header.writeUInt32BE(2, 0);
    header.writeUInt32BE(2, 4);
    header[8] = 8;
    header[9] = 6;
    const short = Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      rawChunk("IHDR", header),
      rawChunk("IDAT", deflateSync(Buffer.alloc(9))),
      rawChunk("IEND", Buffer.alloc(0)),
    ]);
    expect(() => decodePng(short)).toThrow("png: expected 18 bytes of image data, got 9");
  });
});

/** @param {Uint8Array} bytes */
function crcOf(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}

/** @param {string} type @param {Uint8Array} data */
function rawChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crcOf(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
