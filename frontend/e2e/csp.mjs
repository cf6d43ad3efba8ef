// @ts-check
// The content security policy header, built from csp.json the way the native shell sends it: each
// directive followed by its sources, directives in the file's order, joined by "; ".

import { readFileSync } from "node:fs";

/**
 * @param {Record<string, string[]>} policy
 * @returns {string}
 */
export function cspHeader(policy) {
  return Object.entries(policy)
    .map(([directive, sources]) => [directive, ...sources].join(" "))
    .join("; ");
}

/**
 * @param {string} path
 * @returns {string}
 */
export function cspHeaderFromFile(path) {
  const policy = JSON.parse(readFileSync(path, "utf8"));
  if (typeof policy !== "object" || policy === null || Array.isArray(policy)) {
    throw new Error(`${path}: expected an object of directive -> sources`);
  }
  for (const [directive, sources] of Object.entries(policy)) {
    if (!Array.isArray(sources) || !sources.every((s) => typeof s === "string")) {
      throw new Error(`${path}: the sources of ${directive} must be a list of texts`);
    }
  }
  return cspHeader(policy);
}
