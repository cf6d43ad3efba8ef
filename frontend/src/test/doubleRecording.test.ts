// The page's own decoders read what the browser checks' bridge double handed to the page: each
// check's record (written by e2e/harness.mjs into KEST_E2E_RECORD_DIR, one file a check, in the
// format of the real window's record) goes through the readers the real recording goes through.
// A double that says what the native side does not send would let a check pass against a page
// that fails for real; here it fails, naming the check and the message. A message a check sends
// hostile on purpose (to see the page survive it) carries the reason and is excused, with the
// reason listed.

// @vitest-environment node

import { describe, expect, it } from "vitest";

import { QUIET_ANSWERS, QUIET_SHELL } from "../../e2e/tables.mjs";
import { isObject } from "../shared/fields";
import { readRecorded, type Recorded } from "./readers";

// The test runs in Node; its built-ins come in by name, outside the page's own types.
const builtin = <T>(name: string): Promise<T> => import(/* @vite-ignore */ name);
const { env } = await builtin<{ env: Record<string, string | undefined> }>("node:process");
const fs = await builtin<{ readFileSync: (path: string, encoding: "utf8") => string; readdirSync: (path: string) => string[]; existsSync: (path: string) => boolean }>(
  "node:fs",
);

type Line = Recorded & { hostile?: string };
type Verdict = { mismatches: string[]; excused: string[] };

/**
 * Judges the records of the checks, by the check each came from (its file's name). A finding
 * names the message and what is wrong with it, then the checks that received it.
 */
/** What the native side has: the shell's commands, and the stand-in gateway's methods. */
type Known = { commands: ReadonlySet<string>; methods: ReadonlySet<string> };

/** Whether `text` is a gateway's refusal of a method it does not know. */
const unknownMethod = (text: string | undefined): boolean => {
  try {
    const value: unknown = JSON.parse(text ?? "");
    return isObject(value) && value.type === "rpc" && value.code === -32601;
  } catch {
    return false;
  }
};

function judge(records: { check: string; lines: Line[] }[], known: Known = { commands: new Set(), methods: new Set() }): Verdict {
  const found = { mismatches: new Map<string, Set<string>>(), excused: new Map<string, Set<string>>() };
  const note = (into: Map<string, Set<string>>, finding: string, check: string) => {
    const checks = into.get(finding) ?? new Set<string>();
    checks.add(check);
    into.set(finding, checks);
  };
  for (const { check, lines } of records) {
    for (const line of lines) {
      const { what, problems: read } = readRecorded(line);
      const problems = [...read];
      // The double refuses a command that no answer of the check's matches as the shell refuses an
      // unknown one; the shell never does so for a command it has.
      // So does a check's gateway for a method it has nothing for, which puts the page on its way
      // round a gateway too old to have it.
      const [command = "", method = ""] = line.name.split(" ");
      const refused = line.kind === "reply" && line.status !== 200;
      if (refused && line.text === JSON.stringify(`Command ${command} not found`) && known.commands.has(command))
        problems.push("refused as an unknown command, which the shell has");
      if (refused && command === "gw_request" && unknownMethod(line.text) && known.methods.has(method))
        problems.push("refused as an unknown method, which the stand-in gateway has");
      if (line.hostile !== undefined) {
        note(found.excused, `${what}: ${line.hostile}`, check);
        continue;
      }
      for (const problem of problems) note(found.mismatches, `${what}: ${problem}`, check);
    }
  }
  const listed = (from: Map<string, Set<string>>) => [...from].map(([finding, checks]) => `${finding} (in ${[...checks].join(", ")})`);
  return { mismatches: listed(found.mismatches), excused: listed(found.excused) };
}

/** A record line, as far as it has the shape of one; anything else is a line of its own kind. */
function parseLine(text: string): Line {
  try {
    const value: unknown = JSON.parse(text);
    if (isObject(value)) {
      const { kind, name, status, text: body, hostile } = value;
      if ((kind === "reply" || kind === "channel" || kind === "bytes" || kind === "event") && typeof name === "string") {
        return {
          kind,
          name,
          ...(typeof status === "number" ? { status } : {}),
          ...(typeof body === "string" ? { text: body } : {}),
          ...(typeof hostile === "string" ? { hostile } : {}),
        };
      }
    }
  } catch {
    // falls through to the unreadable line below
  }
  return { kind: "event", name: "(not a record line)", text: "" };
}

/** The commands of the native shell's command table (src/lib/commands.cpp), by name. */
function shellCommandsOf(source: string): Set<string> {
  return new Set([...source.matchAll(/\b(?:sync|async|async_on)<"([a-z0-9_]+)"/g)].map((m) => m[1] ?? ""));
}

/** The methods of the stand-in gateway's method table (standins/gw/methods.cpp), by name. */
function gatewayMethodsOf(source: string): Set<string> {
  return new Set([...source.matchAll(/\{ "([a-z_]+\.[a-z0-9_]+)", [a-z_:]+ \}/g)].map((m) => m[1] ?? ""));
}

const DIR = env.KEST_E2E_RECORD_DIR;
const source = (path: string) => fs.readFileSync(decodeURIComponent(new URL(`../../../${path}`, import.meta.url).pathname), "utf8");

describe.skipIf(DIR === undefined || DIR === "")("the page reads what the browser checks' double sent", () => {
  const files = DIR && fs.existsSync(DIR) ? fs.readdirSync(DIR).filter((f) => f.endsWith(".jsonl")).sort() : [];
  const records = files.map((file) => ({
    check: file.replace(/\.jsonl$/, ""),
    lines: fs
      .readFileSync(`${DIR}/${file}`, "utf8")
      .split("\n")
      .filter((l) => l !== "")
      .map(parseLine),
  }));
  const known = { commands: shellCommandsOf(source("src/lib/commands.cpp")), methods: gatewayMethodsOf(source("standins/gw/methods.cpp")) };
  const verdict = judge(records, known);

  it("has the records of the checks, the shell's commands and the gateway's methods", () => {
    expect(files.length).toBeGreaterThan(0);
    expect([...known.commands]).toEqual(expect.arrayContaining(["gw_request", "host_list", "terminal_open"]));
    expect([...known.methods]).toEqual(expect.arrayContaining(["session.list", "system.status", "worktree.unattached"]));
    expect(records.flatMap((r) => r.lines).map((l) => l.kind)).toEqual(expect.arrayContaining(["reply", "channel"]));
  });

  it("drops nothing and finds nothing unreadable", () => {
    // The excused messages and their reasons, for whoever reads the run.
    if (verdict.excused.length > 0) console.info(`hostile on purpose:\n${verdict.excused.join("\n")}`);
    expect(verdict.mismatches).toEqual([]);
  });
});

describe("the judge of the checks' records", () => {
  const badList: Line = { kind: "reply", name: "gw_request workspace.list", status: 200, text: JSON.stringify({ workspaces: [{ path: 3 }] }) };
  it.each([
    {
      name: "a message the page drops is named with its check",
      lines: [badList],
      verdict: { mismatches: ["reply gw_request workspace.list: 1 of 1 entries dropped (in chat.01-opens)"], excused: [] },
    },
    {
      name: "a hostile message the page drops is excused with its reason",
      lines: [{ ...badList, hostile: "a path that is not text" }],
      verdict: { mismatches: [], excused: ["reply gw_request workspace.list: a path that is not text (in chat.01-opens)"] },
    },
    {
      name: "a line that is not a record is a finding",
      lines: [parseLine("{\"kind\":\"reply\"")],
      verdict: { mismatches: ["event (not a record line): not JSON (in chat.01-opens)"], excused: [] },
    },
    {
      name: "a command the shell has, refused as unknown, is a finding",
      lines: [{ kind: "reply", name: "gw_request session.get", status: 400, text: JSON.stringify("Command gw_request not found") } satisfies Line],
      verdict: { mismatches: ["reply gw_request session.get (refused): refused as an unknown command, which the shell has (in chat.01-opens)"], excused: [] },
    },
    {
      name: "a command the shell does not have may be refused",
      lines: [{ kind: "reply", name: "made_up", status: 400, text: JSON.stringify("Command made_up not found") } satisfies Line],
      verdict: { mismatches: [], excused: [] },
    },
    {
      name: "a method the stand-in has, refused as unknown, is a finding",
      lines: [{ kind: "reply", name: "gw_request system.status", status: 400, text: JSON.stringify({ type: "rpc", code: -32601, message: "method not found: system.status" }) } satisfies Line],
      verdict: {
        mismatches: ["reply gw_request system.status (refused): refused as an unknown method, which the stand-in gateway has (in chat.01-opens)"],
        excused: [],
      },
    },
    {
      name: "a method the stand-in does not have may be refused",
      lines: [{ kind: "reply", name: "gw_request made.up", status: 400, text: JSON.stringify({ type: "rpc", code: -32601, message: "method not found: made.up" }) } satisfies Line],
      verdict: { mismatches: [], excused: [] },
    },
  ])("$name", ({ lines, verdict }) => {
    expect(judge([{ check: "chat.01-opens", lines }], { commands: new Set(["gw_request", "host_list"]), methods: new Set(["system.status"]) })).toEqual(verdict);
  });

  it("knows the stand-in's methods from its method table", () => {
    const table = `static std::map<std::string_view, Handler> const methods {\n        { "agents.list", agents_list },\n        { "collab.agents", review::collab_agents },\n    };`;
    expect([...gatewayMethodsOf(table)].sort()).toEqual(["agents.list", "collab.agents"]);
  });

  it("knows the shell's commands from its command table", () => {
    const table = `constexpr Row ROWS[] = {\n    sync<"host_list", hosts::host_list>(),\n    async_on<"gw_request", body, Arg<"hostId", Text>>(),\n    async<"ports_list", ports::ports_list>(),\n};`;
    expect([...shellCommandsOf(table)].sort()).toEqual(["gw_request", "host_list", "ports_list"]);
  });

  it("names every check a finding came from, once", () => {
    const records = ["chat.01-opens", "chat.02-sends", "lists.01-shows"].map((check) => ({ check, lines: [badList, badList] }));
    expect(judge(records).mismatches).toEqual(["reply gw_request workspace.list: 1 of 1 entries dropped (in chat.01-opens, chat.02-sends, lists.01-shows)"]);
  });
});

describe("the checks' quiet shell and gateway", () => {
  // Read here whether or not a check's run reaches them.
  const gateway = Object.entries(QUIET_ANSWERS).map(([method, answer]) => ({ name: `gw_request ${method}`, answer }));
  const shell = Object.entries(QUIET_SHELL).flatMap(([name, answers]) =>
    (Array.isArray(answers) ? answers : [answers]).filter((a) => "result" in a && !("when" in a)).map((a) => ({ name, answer: a.result })),
  );
  it.each([...gateway, ...shell])("answer $name as the page reads it", ({ name, answer }) => {
    expect(readRecorded({ kind: "reply", name, status: 200, text: JSON.stringify(answer) }).problems).toEqual([]);
  });
});
