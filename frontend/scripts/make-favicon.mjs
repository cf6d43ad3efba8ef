// @ts-check
// Draws the page icon: a kestrel in flight, seen from below, in rust orange on a dark rounded tile,
// 32 x 32 RGBA. Run `npm run favicon` after changing the drawing; the PNG in public/ is committed.
//
//   node scripts/make-favicon.mjs public/favicon.png [size]

import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { encodePng } from "./png.mjs";

/** The bird's outline on a 32-unit square (the page's own mark uses the same points). */
export const BIRD = [
  [16, 4.8],
  [17.4, 6.6],
  [18.2, 9],
  [21.5, 9.3],
  [25.5, 10.2],
  [29, 12.2],
  [31.2, 15],
  [26.5, 14.3],
  [22.5, 15.1],
  [18.7, 16.9],
  [18.3, 22],
  [19.8, 27.2],
  [16, 28],
  [12.2, 27.2],
  [13.7, 22],
  [13.3, 16.9],
  [9.5, 15.1],
  [5.5, 14.3],
  [0.8, 15],
  [3, 12.2],
  [6.5, 10.2],
  [10.5, 9.3],
  [13.8, 9],
  [14.6, 6.6],
];

const TILE = { radius: 7, color: [0x1c, 0x1b, 0x18] };
const BIRD_COLOR = [0xe4, 0x57, 0x2e];

/**
 * Even-odd point-in-polygon test.
 * @param {number} x
 * @param {number} y
 * @param {number[][]} points
 */
function inside(x, y, points) {
  let hit = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = /** @type {[number, number]} */ (points[i]);
    const [xj, yj] = /** @type {[number, number]} */ (points[j]);
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) hit = !hit;
  }
  return hit;
}

/**
 * @param {number} x
 * @param {number} y
 */
function inTile(x, y) {
  const r = TILE.radius;
  const cx = Math.min(Math.max(x, r), 32 - r);
  const cy = Math.min(Math.max(y, r), 32 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

/**
 * Renders the icon with 8 x 8 samples per pixel for smooth edges.
 * @param {number} size
 * @returns {Uint8Array} RGBA rows
 */
export function renderIcon(size) {
  const samples = 8;
  const scale = 32 / size;
  const data = new Uint8Array(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let tile = 0;
      let bird = 0;
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const x = (px + (sx + 0.5) / samples) * scale;
          const y = (py + (sy + 0.5) / samples) * scale;
          if (inTile(x, y)) {
            tile++;
            if (inside(x, y, BIRD)) bird++;
          }
        }
      }
      const n = samples * samples;
      const alpha = tile / n;
      const i = (py * size + px) * 4;
      if (alpha === 0) continue;
      // Inside the tile the bird covers a share of the samples; colours mix in that share.
      const share = bird / tile;
      for (let c = 0; c < 3; c++) {
        const t = /** @type {number} */ (TILE.color[c]);
        const b = /** @type {number} */ (BIRD_COLOR[c]);
        data[i + c] = Math.round(t + (b - t) * share);
      }
      data[i + 3] = Math.round(alpha * 255);
    }
  }
  return data;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  const size = Number(process.argv[3] ?? 32);
  if (!out || !Number.isInteger(size) || size < 16 || size > 1024) {
    console.error("usage: node scripts/make-favicon.mjs OUT.png [size 16-1024]");
    process.exit(2);
  }
  writeFileSync(out, encodePng({ width: size, height: size, channels: 4, data: renderIcon(size) }));
  console.log(`wrote ${out} (${size}x${size})`);
}
