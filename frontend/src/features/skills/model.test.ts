import { describe, expect, it } from "vitest";
import type { VozozorRow } from "../../model/agents/readiness";
import { decodeMcpList, decodeSkillsList } from "../../model/skills/decode";
import {
  agentNames,
  atStart,
  buildServer,
  foundGroups,
  formIsValid,
  inSentence,
  joinNames,
  mcpAgents,
  parsePairs,
  serverRows,
  shortNames,
  skillRows,
  unsupportedAgents,
  type Machine,
  type McpForm,
} from "./model";

const local: Machine = { id: "local", label: "local", kind: "local" };
const box: Machine = { id: "p2p:box", label: "Box", kind: "p2p" };
const row = (vozozor: string, label: string, installed = true): VozozorRow => ({ vozozor, label, installed, auth: "yes" });
const agents = agentNames(new Map([["local", [row("claude", "Claude"), row("codex", "Codex"), row("gem", "Gemini", false)]]]));

describe("names", () => {
  it.each([
    { names: [], text: "" },
    { names: ["a"], text: "a" },
    { names: ["a", "b"], text: "a and b" },
    { names: ["a", "b", "c"], text: "a, b and c" },
  ])("joinNames $names", ({ names, text }) => expect(joinNames(names)).toBe(text));

  it.each([
    { names: ["a", "b", "c"], text: "a, b and c" },
    { names: ["a", "b", "c", "d", "e"], text: "a, b and 3 more" },
  ])("shortNames $names", ({ names, text }) => expect(shortNames(names)).toBe(text));

  it.each([
    { machine: local, sentence: "this machine", start: "This machine" },
    { machine: { id: "local", label: "Desk", kind: "local" } as Machine, sentence: "this machine", start: "Desk" },
    { machine: box, sentence: "Box", start: "Box" },
  ])("$machine.label inside a sentence and at the start", ({ machine, sentence, start }) => {
    expect(inSentence(machine)).toBe(sentence);
    expect(atStart(machine)).toBe(start);
  });
});

const skill = (name: string, extra: Record<string, unknown> = {}) => ({ name, description: `${name} does things`, hash: "h", updated_at: 1, links: [], ...extra });
const skills = (entries: unknown[], extra: Record<string, unknown> = {}) => decodeSkillsList({ skills: entries, ...extra });
const targets = [
  { dir: "/home/u/.claude/skills", agents: ["claude"] },
  { dir: "/home/u/.codex/skills", agents: ["codex"] },
];

describe("skill rows", () => {
  const linked = { links: [{ dir: "/home/u/.claude/skills", state: "linked" }, { dir: "/home/u/.codex/skills", state: "linked" }] };
  const cases: Array<{ name: string; lists: Array<[Machine, ReturnType<typeof skills>]>; syncing: boolean; status: string; conflicts?: string[] }> = [
    { name: "missing on the other machine while syncing", lists: [[local, skills([skill("pdf")])], [box, skills([])]], syncing: true, status: "Syncing to Box…" },
    { name: "missing on this machine after the sync", lists: [[box, skills([skill("pdf")])], [local, skills([])]], syncing: false, status: "Not on this machine yet" },
    { name: "everywhere and the same: nothing to say", lists: [[local, skills([skill("pdf")])], [box, skills([skill("pdf")])]], syncing: false, status: "" },
    {
      name: "hashes differ",
      lists: [[local, skills([skill("pdf")])], [box, skills([skill("pdf", { hash: "other" })])]],
      syncing: false,
      status: "Versions differ; syncing",
    },
    {
      name: "read by one installed agent only",
      lists: [[local, skills([skill("pdf", { links: [{ dir: "/home/u/.claude/skills", state: "linked" }] })], { targets })]],
      syncing: false,
      status: "Not in Codex",
    },
    {
      name: "read by every installed agent",
      lists: [[local, skills([skill("pdf", linked)], { targets })]],
      syncing: false,
      status: "",
    },
    {
      name: "a conflict on one of several machines, and agents left out",
      lists: [
        [local, skills([skill("pdf", { links: [{ dir: "/home/u/.claude/skills", state: "linked" }, { dir: "/home/u/.codex/skills", state: "conflict" }] })], { targets })],
        [box, skills([])],
      ],
      syncing: true,
      status: "Syncing to Box… · Not in Codex",
      conflicts: ["A different pdf is in /home/u/.codex/skills on this machine"],
    },
    {
      name: "a conflict on the only machine names no machine",
      lists: [[local, skills([skill("pdf", { links: [{ dir: "/x", state: "conflict" }] })])]],
      syncing: false,
      status: "",
      conflicts: ["A different pdf is in /x"],
    },
  ];
  it.each(cases)("$name", ({ lists, syncing, status, conflicts = [] }) => {
    const [first] = skillRows(lists, syncing, agents);
    expect(first?.status).toBe(status);
    expect(first?.conflicts.map((c) => c.line)).toEqual(conflicts);
    for (const c of first?.conflicts ?? []) expect(c.tooltip).toBe(`${c.line}; agents reading that folder use that one.`);
  });

  it("are the union of names, sorted, with the first description seen", () => {
    const rows = skillRows([[local, skills([skill("zeta"), skill("Alpha", { description: "first" })])], [box, skills([skill("Alpha", { description: "second" }), skill("mid")])]], false, agents);
    expect(rows.map((r) => [r.name, r.description])).toEqual([
      ["Alpha", "first"],
      ["mid", "mid does things"],
      ["zeta", "zeta does things"],
    ]);
  });

  it("name installed agents that cannot use skills, once each, sorted", () => {
    expect(unsupportedAgents(["gem", "codex", "claude", "codex", "unknown"], agents)).toEqual(["Claude", "Codex"]);
  });
});

describe("found skills", () => {
  const many = agentNames(new Map([["local", ["a", "b", "c", "d"].map((id) => row(id, id.toUpperCase()))]]));
  it("group by who has them, with origins and what can be shared", () => {
    const list = skills([], {
      targets: [{ dir: "/t/claude", agents: ["claude"] }, { dir: "/t/shared", agents: ["codex", "claude"] }],
      unmanaged: [
        { dir: "/t/shared", name: "notes", description: "Notes" },
        { dir: "/t/claude", name: "alpha", description: "A" },
        { dir: "/t/nobody", name: "lonely", description: "L" },
      ],
      agent_skills: [
        { dir: "/p", name: "lint", description: "Lint", agents: ["claude"], from: "plugin", plugin: "tools" },
        { dir: "/b", name: "core", description: "Core", agents: ["claude"], from: "built_in" },
        { dir: "/f", name: "own", description: "Own", agents: ["gem", "codex"], from: "folder" },
      ],
    });
    const groups = foundGroups([[local, list]], agents, () => new Set(["claude", "codex"]));
    expect(groups.map((g) => [g.label, g.chips.map((c) => [c.name, c.origin, c.shareFrom])])).toEqual([
      ["No installed agent", [["lonely", "in /t/nobody", "/t/nobody"]]],
      [
        "Claude",
        [
          ["alpha", "in /t/claude", "/t/claude"],
          ["core", "built in", null],
          ["lint", "from plugin tools", null],
        ],
      ],
      ["Claude and Codex", [["notes", "in /t/shared", "/t/shared"]]],
      ["Codex", [["own", "in /f", "/f"]]],
    ]);
  });

  it("name more than three agents by the first two, and the machine when there are several", () => {
    const list = skills([], { agent_skills: [{ dir: "/f", name: "x", description: "", agents: ["d", "c", "b", "a"], from: "folder" }] });
    const groups = foundGroups([[local, list], [box, skills([])]], many, () => undefined);
    expect(groups.map((g) => g.label)).toEqual(["A, B and 2 more on this machine"]);
  });
});

describe("MCP servers", () => {
  const mcp = (servers: unknown[], present = ["claude", "codex", "gem"]) =>
    decodeMcpList({ agents: present.map((id) => ({ id, present: true })), servers });
  const server = { transport: "stdio", command: "npx", args: ["-y", "gh"], env: { T: "x" }, url: null, headers: {} };

  it("show the installed, present agents in the order first met", () => {
    expect(mcpAgents([[local, mcp([], ["codex", "gem"])], [box, mcp([], ["claude", "codex"])]], agents)).toEqual(["codex", "claude"]);
  });

  it("take the highest state of an agent over the machines that have the server", () => {
    const lists: Array<[Machine, ReturnType<typeof mcp>]> = [
      [local, mcp([{ name: "gh", server, links: [{ agent: "claude", state: "linked" }, { agent: "codex", state: "conflict" }] }])],
      [box, mcp([{ name: "gh", server, links: [{ agent: "claude", state: "failed" }, { agent: "codex", state: "strange" }] }, { name: "web", server: { ...server, transport: "http", url: "https://x/mcp" }, links: [] }])],
    ];
    const rows = serverRows(lists, ["claude", "codex"]);
    expect(rows.map((r) => [r.name, r.reach, r.on, r.missing, r.states])).toEqual([
      ["gh", "npx -y gh", ["local", "p2p:box"], [], { claude: "failed", codex: "conflict" }],
      ["web", "https://x/mcp", ["p2p:box"], ["this machine"], { claude: "off", codex: "off" }],
    ]);
  });
});

describe("the MCP form", () => {
  const form = (patch: Partial<McpForm>): McpForm => ({ name: "github", transport: "stdio", command: "npx gh", env: "", url: "", headers: "", ...patch });
  it.each([
    { name: "a plain name and a command", patch: {}, valid: true },
    { name: "a name starting with a hyphen", patch: { name: "-x" }, valid: false },
    { name: "a name of 64 characters", patch: { name: "a".repeat(64) }, valid: true },
    { name: "a name of 65 characters", patch: { name: "a".repeat(65) }, valid: false },
    { name: "a blank command", patch: { command: "   " }, valid: false },
    { name: "a URL", patch: { transport: "http" as const, url: " https://example.com/mcp " }, valid: true },
    { name: "a URL with a blank", patch: { transport: "http" as const, url: "https://exa mple.com" }, valid: false },
    { name: "not a web address", patch: { transport: "http" as const, url: "ftp://example.com" }, valid: false },
  ])("$name", ({ patch, valid }) => expect(formIsValid(form(patch))).toBe(valid));

  it.each([
    { text: "=value\nA=1\nA=2\nB = x=y \nnoseparator\n", separator: "=", pairs: { A: "2", B: "x=y" } },
    { text: "Authorization: Bearer t:1\n: nothing\nX-A:b", separator: ":", pairs: { Authorization: "Bearer t:1", "X-A": "b" } },
  ])("reads lines split at the first $separator", ({ text, separator, pairs }) => expect(parsePairs(text, separator)).toEqual(pairs));

  it("builds the server for a command and for a URL", () => {
    expect(buildServer(form({ command: "  npx   -y  @scope/server ", env: "TOKEN=abc" }))).toEqual({
      transport: "stdio",
      command: "npx",
      args: ["-y", "@scope/server"],
      env: { TOKEN: "abc" },
      url: null,
      headers: {},
    });
    expect(buildServer(form({ transport: "http", url: " https://h/mcp ", env: "IGNORED=1", headers: "A: b" }))).toEqual({
      transport: "http",
      command: null,
      args: [],
      env: {},
      url: "https://h/mcp",
      headers: { A: "b" },
    });
  });
});
