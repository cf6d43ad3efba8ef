// @vitest-environment node
// The page's own lint configuration, run on small sources placed (by name only) in the page: a type
// argument on a request helper or a native command is refused with the rule's words; a decoder
// passed to the request, and type arguments elsewhere, pass.
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";

const FRONTEND = join(dirname(fileURLToPath(import.meta.url)), "..");
const RULE = "kest/no-typed-requests";
const HEAD =
  'import { gwRequest } from "../platform/gateway/request";\nimport { gwRequestCommand } from "../platform/bridge/commands";\nimport { invokeCommand } from "../platform/bridge/ipc";\nimport * as ipc from "../platform/bridge/ipc";\nimport * as gw from "../platform/gateway/request";\ntype Row = { id: string };\nconst decodeRow = (v: unknown): Row => ({ id: String(v) });\n';

const rows = [
  { name: "a type argument on a request", code: 'export const a = () => gwRequest<Row>("local", "m", {}, decodeRow);', fires: 1 },
  { name: "a type argument on the command under it", code: 'export const a = () => gwRequestCommand<Row>("local", "m", {}, "p");', fires: 1 },
  { name: "a type argument through the module's name", code: 'export const a = () => gw.gwRequest<Row>("local", "m");', fires: 1 },
  { name: "the helper given a type without a call", code: "export const ask = gwRequest<Row>;", fires: 1 },
  { name: "in a test, too", code: 'export const a = () => gwRequest<{ rows: Row[] }>("local", "m");', fires: 1, file: "src/model/fixture.test.ts" },
  { name: "a type argument on a native command", code: 'export const a = () => invokeCommand<Row[]>("ports_list");', fires: 1 },
  { name: "a native command's type through the module's name", code: 'export const a = () => ipc.invokeCommand<Row>("host_list", {});', fires: 1 },
  { name: "the native command given a type without a call", code: "export const ask = invokeCommand<Row>;", fires: 1 },
  { name: "a decoder passed to a native command", code: 'export const a = () => invokeCommand("host_list", {}, decodeRow);', fires: 0 },
  { name: "a native command whose answer stays unknown", code: 'export const a = async (): Promise<unknown> => invokeCommand("voice_usage");', fires: 0 },
  { name: "a decoder passed to the request", code: 'export const a = () => gwRequest("local", "m", {}, decodeRow);', fires: 0 },
  { name: "an answer read by nothing", code: 'export const a = async () => { await gwRequest("local", "m"); };', fires: 0 },
  { name: "type arguments of the page's own helpers", code: "const keep = <T,>(v: T) => v;\nexport const k = keep<Row>({ id: \"a\" });", fires: 0 },
];

describe("the lint rule against typed requests", () => {
  const eslint = new ESLint({ cwd: FRONTEND });
  it.each(rows)("$name", async ({ code, fires, file }) => {
    const [result] = await eslint.lintText(`${HEAD}${code}\nexport const used = [gwRequest, gwRequestCommand, gw, invokeCommand, ipc, decodeRow];\n`, {
      filePath: join(FRONTEND, file ?? "src/model/fixture.ts"),
    });
    const ours = result.messages.filter((m) => m.ruleId === RULE);
    expect(ours.map((m) => m.message)).toEqual(Array.from({ length: fires }, () => expect.stringContaining("never from a type argument")));
    // The first lint loads the whole configuration, which on a loaded machine takes a while.
  }, 120_000);
});
