// @ts-check
// The import rules of the page's layers, as lint configuration: one block per folder depth (and per
// feature or screen), each refusing the relative imports that would run up a layer, across to a
// sibling feature or screen, or past a feature's entry file. A relative specifier names its target
// only by how far it climbs, so a file's depth below its layer decides which climbs are refused.
//
//   shared → platform → model → ui → features → screens → app

import { readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const LAYERS = ["shared", "platform", "model", "ui", "features", "screens", "app"];

const SRC = join(dirname(fileURLToPath(import.meta.url)), "..", "src");
const SOURCES = "{ts,tsx,js,mjs}";
const RULE = "@typescript-eslint/no-restricted-imports";

/**
 * The depths below src/ of the folders under `folder` (itself included), which `depth` is.
 * @param {string} folder
 * @param {number} depth
 * @returns {number[]}
 */
function depthsOf(folder, depth) {
  const below = readdirSync(join(SRC, folder), { withFileTypes: true })
    .filter((entry) => entry.isDirectory())
    .flatMap((entry) => depthsOf(join(folder, entry.name), depth + 1));
  return [...new Set([depth, ...below])].sort((a, b) => a - b);
}

/** @param {string} layer */
function unitsOf(layer) {
  return readdirSync(join(SRC, layer), { withFileTypes: true })
    .filter((entry) => entry.isDirectory())
    .map((entry) => entry.name)
    .sort();
}

const climb = (/** @type {number} */ levels) => "(\\.\\./)".repeat(levels);

/**
 * The refused patterns for a file `depth` folders below src/ in `layer`, inside `unit` when the
 * layer has units (features, screens).
 * @param {string} layer
 * @param {number} depth
 * @param {string | null} unit
 */
function refused(layer, depth, unit) {
  const rank = LAYERS.indexOf(layer);
  const above = LAYERS.slice(rank + 1);
  const patterns = [];
  if (above.length > 0) {
    patterns.push({
      regex: `^${climb(depth)}(${above.join("|")})(/|$)`,
      caseSensitive: true,
      message: `${layer}/ imports only from the layers below it (${LAYERS.join(" → ")}): move what both need down a layer.`,
    });
  }
  if (unit !== null && depth >= 2) {
    const kind = layer === "features" ? "feature" : "screen";
    const message = `A ${kind} never imports another ${kind}: move what both need down a layer.`;
    // Up to the layer's folder and down into a sibling, or up to src/ and down the same way.
    patterns.push({ regex: `^${climb(depth - 1)}(?!${unit}(/|$))[^./]`, caseSensitive: true, message });
    patterns.push({ regex: `^${climb(depth)}${layer}/(?!${unit}(/|$))`, caseSensitive: true, message });
  }
  if (layer === "screens" || layer === "app") {
    patterns.push({
      regex: `^${climb(depth)}features/[^/]+/`,
      caseSensitive: true,
      message: "Import a feature through its entry file (features/NAME), not its inner files.",
    });
  }
  return patterns;
}

/** The lint blocks of every layer folder. */
export function layerRules() {
  const blocks = [];
  for (const layer of LAYERS) {
    const units = layer === "features" || layer === "screens" ? unitsOf(layer) : [null];
    for (const unit of units) {
      // Only the depths the layer's folders have: a new folder gets its block on the next run.
      for (const depth of unit === null ? depthsOf(layer, 1) : depthsOf(join(layer, unit), 2)) {
        const folders = unit === null ? [layer, ...Array(depth - 1).fill("*")] : [layer, unit, ...Array(depth - 2).fill("*")];
        const patterns = refused(layer, depth, unit);
        if (patterns.length === 0) continue;
        blocks.push({
          files: [`src/${folders.join("/")}/*.${SOURCES}`],
          rules: { [RULE]: ["error", { patterns }] },
        });
      }
    }
  }
  return blocks;
}
