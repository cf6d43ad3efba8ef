// @vitest-environment node
// The page's own lint configuration, run on small sources placed (by name only) in the page: a cast
// of what a command, a request, a channel or a shell event hands over is refused with the rule's
// words; a decoder's checked value, and casts of the page's own values, pass.
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";

const FRONTEND = join(dirname(fileURLToPath(import.meta.url)), "..");
const RULE = "kest/no-crossing-casts";
const FILE = "src/platform/gateway/fixture.ts";
const HEAD = 'import { invokeCommand, Channel, listen } from "../bridge/ipc";\nimport { gwRequest } from "./request";\nimport { subscribeGatewayEvents } from "./events";\ntype Row = { id: string };\n';

const rows = [
  { name: "an awaited request's answer", code: "export const a = async () => (await gwRequest(\"local\", \"m\")) as Row;", fires: 1 },
  { name: "a member of a request's answer", code: "export const a = async () => (await gwRequest(\"local\", \"m\")).x as Row;", fires: 1 },
  { name: "a command's answer read through an optional chain", code: "export const a = async () => (await invokeCommand(\"c\", {}, (v) => ({ x: v })))?.x as Row;", fires: 1 },
  { name: "a channel's message", code: "export const c = new Channel<unknown>((message) => console.log((message as Row).id));", fires: 1 },
  { name: "a shell event's payload", code: "export const l = listen(\"e\", (payload) => console.log(payload as Row));", fires: 1 },
  { name: "a gateway event item's params", code: "export const s = subscribeGatewayEvents((item) => console.log(item.params as Row));", fires: 1 },
  { name: "an angle-bracket cast", code: "export const a = async () => <Row>await gwRequest(\"local\", \"m\");", fires: 1 },
  {
    name: "a value a decoder checked, under its own name",
    code: "const isRow = (v: unknown): v is Row => typeof v === \"object\" && v !== null && typeof (v as { id?: unknown }).id === \"string\";\nexport const a = async () => { const v: unknown = await gwRequest(\"local\", \"m\"); return isRow(v) ? v : null; };",
    fires: 0,
  },
  { name: "the page's own values", code: "export const n = (x: { id: unknown }) => (x as Row).id;\nexport const k = [\"a\"] as const;", fires: 0 },
];

describe("the lint rule against casts of what crosses into the page", () => {
  const eslint = new ESLint({ cwd: FRONTEND });
  it.each(rows)("$name", async ({ code, fires }) => {
    const [result] = await eslint.lintText(`${HEAD}${code}\nexport const used = [invokeCommand, Channel, listen, gwRequest, subscribeGatewayEvents];\n`, {
      filePath: join(FRONTEND, FILE),
    });
    const ours = result.messages.filter((m) => m.ruleId === RULE);
    expect(ours.map((m) => m.message)).toEqual(Array.from({ length: fires }, () => expect.stringContaining("never given its type by an `as` cast")));
    expect(result.messages.filter((m) => m.ruleId !== RULE && m.severity === 2 && m.ruleId !== null)).toEqual([]);
    // The first lint loads the whole configuration, which on a loaded machine takes a while.
  }, 120_000);
});
