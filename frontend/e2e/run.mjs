// @ts-check
// Runs every browser test file of this folder (*.e2e.mjs), one after another, and closes with the
// count of the whole run: "N passed, N failed". Run `npm run build` first.

import { spawn } from "node:child_process";
import { readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const HERE = dirname(fileURLToPath(import.meta.url));
const files = readdirSync(HERE)
  .filter((name) => name.endsWith(".e2e.mjs"))
  .sort();

let passed = 0;
let failed = 0;
let setupFailure = false;
for (const file of files) {
  console.log(`# ${file}`);
  const { code, last } = await new Promise((done) => {
    const child = spawn(process.execPath, [join(HERE, file)], { stdio: ["ignore", "pipe", "inherit"] });
    let tail = "";
    child.stdout.on("data", (chunk) => {
      process.stdout.write(chunk);
      tail = (tail + chunk.toString()).slice(-4096);
    });
    child.on("close", (status) => done({ code: status, last: tail }));
  });
  const count = /(\d+) passed, (\d+) failed\s*$/.exec(last);
  if (count === null) {
    // The file could not run its checks (no build, no browser, a crash): that is one failure.
    failed += 1;
    if (code === 2) setupFailure = true;
    continue;
  }
  passed += Number(count[1]);
  failed += Number(count[2]);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : setupFailure ? 2 : 1);
