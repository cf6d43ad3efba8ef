// @ts-check
// A small static file server on 127.0.0.1 for the browser test: serves a built page the way the
// native shell does (the policy header on HTML documents) and records every request it answers.

import { createServer } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { extname, join, resolve, sep } from "node:path";

const TYPES = /** @type {Record<string, string>} */ ({
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".wasm": "application/wasm",
});

/**
 * @typedef {{ method: string, path: string, status: number }} Served
 * @typedef {{ origin: string, requests: Served[], close: () => Promise<void> }} Server
 */

/**
 * @param {import("node:http").RequestListener} handler
 * @returns {Promise<{ origin: string, close: () => Promise<void> }>}
 */
async function listen(handler) {
  const server = createServer(handler);
  await new Promise((done, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => done(undefined));
  });
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("server has no port");
  return {
    origin: `http://127.0.0.1:${address.port}`,
    close: () =>
      new Promise((done) => {
        server.closeAllConnections();
        server.close(() => done(undefined));
      }),
  };
}

/**
 * Serves the files under `root`; "/" is index.html. HTML answers carry `csp` as the
 * content-security-policy header.
 * @param {string} root
 * @param {string} csp
 * @returns {Promise<Server>}
 */
export async function serveDirectory(root, csp) {
  const base = resolve(root);
  /** @type {Served[]} */
  const requests = [];
  const server = await listen(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    let status = 200;
    try {
      if (req.method !== "GET" && req.method !== "HEAD") {
        status = 405;
        res.writeHead(status).end();
        return;
      }
      const relative = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname);
      const file = resolve(join(base, relative));
      if (!file.startsWith(base + sep) || !(await stat(file).catch(() => null))?.isFile()) {
        status = 404;
        res.writeHead(status, { "content-type": "text/plain" }).end("not found");
        return;
      }
      const type = TYPES[extname(file)] ?? "application/octet-stream";
      /** @type {Record<string, string>} */
      const headers = { "content-type": type, "cache-control": "no-store" };
      if (type.startsWith("text/html")) headers["content-security-policy"] = csp;
      const body = await readFile(file);
      res.writeHead(status, headers).end(req.method === "HEAD" ? undefined : body);
    } catch (error) {
      status = 500;
      if (!res.headersSent) res.writeHead(status);
      res.end(String(error));
    } finally {
      requests.push({ method: req.method ?? "", path: url.pathname, status });
    }
  });
  return { ...server, requests };
}

/**
 * Another origin with things the policy must keep out: an image, a script and a JSON answer that
 * any origin may read. Each one would work if the browser asked for it; the requests list shows
 * whether it did.
 * @param {Uint8Array} png
 * @returns {Promise<Server>}
 */
export async function serveElsewhere(png) {
  /** @type {Served[]} */
  const requests = [];
  const server = await listen((req, res) => {
    const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
    const cors = { "access-control-allow-origin": "*", "cache-control": "no-store" };
    let status = 200;
    if (path === "/image.png") res.writeHead(status, { ...cors, "content-type": "image/png" }).end(png);
    else if (path === "/script.js")
      res.writeHead(status, { ...cors, "content-type": "text/javascript" }).end("window.__foreignScriptRan = true;");
    else if (path === "/data.json") res.writeHead(status, { ...cors, "content-type": "application/json" }).end("{}");
    else res.writeHead((status = 404)).end();
    requests.push({ method: req.method ?? "", path, status });
  });
  return { ...server, requests };
}
