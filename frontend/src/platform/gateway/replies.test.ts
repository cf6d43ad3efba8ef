import { describe, expect, it } from "vitest";
import { hostile } from "../../test/hostile";
import * as replies from "./replies";

type ListCase = {
  name: string;
  decode: (value: unknown) => unknown;
  /** The answer around a list of entries. */
  wrap: (entries: unknown[]) => unknown;
  /** The decoded entries. */
  kept: (decoded: unknown) => unknown[];
  /** An entry as the gateway sends it; `n` makes it unique. */
  good: (n: number) => Record<string, unknown>;
  /** The field every kept entry must have as a non-empty text. */
  key: string;
  /** Whether an answer without the list reads as an empty one. */
  absentIsEmpty: boolean;
};

const LISTS: ListCase[] = [
  {
    name: "vozozor.status",
    decode: replies.decodeVozozorStatus,
    wrap: (vozozores) => ({ vozozores }),
    kept: (d) => d as unknown[],
    good: (n) => ({ vozozor: `agent-${n}`, label: "Agent", installed: true, auth: "yes", undetermined: false, detail: "" }),
    key: "vozozor",
    absentIsEmpty: false,
  },
  {
    name: "workspace.list",
    decode: replies.decodeWorkspaceList,
    wrap: (workspaces) => ({ workspaces }),
    kept: (d) => d as unknown[],
    good: (n) => ({ path: `/home/me/p${n}`, label: null, hidden_at: null }),
    key: "path",
    absentIsEmpty: false,
  },
  {
    name: "worktree.unattached",
    decode: replies.decodeWorktreeList,
    wrap: (worktrees) => ({ worktrees }),
    kept: (d) => d as unknown[],
    good: (n) => ({ id: `w${n}`, path: `/home/me/p/.wt/b${n}`, branch: `b${n}`, base_ref: "main", status: "clean" }),
    key: "path",
    absentIsEmpty: false,
  },
  {
    name: "approval.pending",
    decode: replies.decodePendingApprovals,
    wrap: (pending) => ({ pending }),
    kept: (d) => d as unknown[],
    good: (n) => ({ approval_id: `a${n}`, session: `s${n}`, request: {} }),
    key: "session",
    absentIsEmpty: true,
  },
  {
    name: "vozozor.models",
    decode: replies.decodeModelList,
    wrap: (models) => ({ models, default_model: "m0", default_effort: null }),
    kept: (d) => (d as replies.ModelListAnswer).models,
    good: (n) => ({ value: `m${n}`, label: `Model ${n}`, efforts: ["low"] }),
    key: "value",
    absentIsEmpty: true,
  },
  {
    name: "vozozor.accounts_list",
    decode: replies.decodeAccountList,
    wrap: (accounts) => ({ accounts, default_account: null, methods: ["login"] }),
    kept: (d) => (d as replies.AccountListAnswer).accounts,
    good: (n) => ({ id: `acc${n}`, name: `Account ${n}`, kind: "named" }),
    key: "id",
    absentIsEmpty: true,
  },
];

const UNREADABLE = /^The gateway sent an unreadable .+\.$/;

function refusal(decode: (value: unknown) => unknown, value: unknown): string | null {
  try {
    decode(value);
    return null;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}

describe("list answers", () => {
  it.each(LISTS)("$name keeps the entries that read and their fields", ({ decode, wrap, kept, good }) => {
    const entries = [good(1), good(2)];
    expect(kept(decode(wrap(entries)))).toEqual(entries);
  });

  it.each(LISTS)("$name drops a bad entry and keeps its neighbours", ({ decode, wrap, kept, good, key }) => {
    const bad = [null, 7, "x", [], true, {}, { [key]: "" }, { [key]: 3 }, { [key]: null }, { ...good(9), [key]: ["a"] }];
    const answer = wrap([good(1), ...bad, good(2)]);
    expect(kept(decode(answer)).map((e) => (e as Record<string, unknown>)[key])).toEqual([good(1)[key], good(2)[key]]);
  });

  it.each(LISTS)("$name refuses an answer that is not one, with a sentence", ({ decode, wrap, absentIsEmpty }) => {
    for (const whole of [null, undefined, 5, "list", [], true, wrap(Array.from({ length: 10_001 }, () => ({})))]) {
      expect(refusal(decode, whole)).toMatch(UNREADABLE);
    }
    for (const notAList of [{ x: 1 }, "x", 4, { a: 1 }]) {
      const answer = wrap([]) as Record<string, unknown>;
      const [listName] = Object.keys(answer);
      const broken = { ...answer, [String(listName)]: notAList };
      expect(refusal(decode, broken)).toMatch(UNREADABLE);
    }
    const absent = refusal(decode, {});
    if (absentIsEmpty) expect(absent).toBeNull();
    else expect(absent).toMatch(UNREADABLE);
  });

  it.each(LISTS)("$name reads any hostile list into entries that name themselves, or refuses it", ({ decode, wrap, kept, good, key }) => {
    const gen = hostile(4101);
    for (let i = 0; i < 300; i += 1) {
      const goods = Array.from({ length: gen.int(3) }, (_, n) => good(i * 10 + n));
      const noise = Array.from({ length: gen.int(5) }, () => (gen.int(2) === 0 ? { ...gen.object(), [key]: gen.value(1) } : gen.value()));
      const entries = [...goods, ...noise].sort(() => gen.random() - 0.5);
      if (gen.int(10) === 0) {
        // A whole answer of any shape: read, or refused with the sentence.
        const message = refusal(decode, gen.value());
        if (message !== null) expect(message).toMatch(UNREADABLE);
        continue;
      }
      const list = kept(decode(wrap(entries))) as Record<string, unknown>[];
      for (const entry of list) expect(typeof entry[key] === "string" && entry[key] !== "").toBe(true);
      const names = list.map((e) => e[key]);
      for (const g of goods) expect(names).toContain(g[key]);
    }
  });
});

describe("record answers", () => {
  it("a chat record must name its chat; its other fields come along", () => {
    const session = { id: "s1", workspace_path: "/p", title: "T", agent_info: { id: "a" } };
    expect(replies.decodeSessionAnswer({ session })).toEqual(session);
    for (const bad of [{}, { session: null }, { session: { id: "" } }, { session: { id: 4 } }, { session: "s1" }, null, []]) {
      expect(refusal(replies.decodeSessionAnswer, bad)).toBe("The gateway sent an unreadable chat record.");
    }
  });

  it("a chat's capabilities keep the switches that read and leave out the others", () => {
    const decoded = replies.decodeCapabilities({ capabilities: { steer: true, rewind: "yes", fork: false, models: [{ value: "m" }] } });
    expect(decoded).toEqual({ steer: true, rewind: undefined, fork: false, models: [{ value: "m" }] });
    expect(refusal(replies.decodeCapabilities, { capabilities: [] })).toMatch(UNREADABLE);
    expect(refusal(replies.decodeCapabilities, {})).toMatch(UNREADABLE);
  });

  it("the machine status keeps each part that reads and leaves out the others", () => {
    const good = {
      keep_awake: { mode: "always", holding: true, running: 0, reason: null, on_battery: false },
      telemetry: { crash_reports: true },
      p2p_relays: ["https://relay.example"],
      p2p_endpoint_id: "e1",
    };
    expect(replies.decodeSystemStatus(good)).toEqual(good);
    const odd = replies.decodeSystemStatus({ keep_awake: "always", telemetry: { crash_reports: "on" }, p2p_relays: [1], p2p_relay: 5, extra: 1 });
    expect(odd).toEqual({ keep_awake: undefined, telemetry: undefined, p2p_relays: undefined, p2p_relay: undefined, p2p_endpoint_id: undefined, extra: 1 });
    expect(refusal(replies.decodeSystemStatus, null)).toMatch(UNREADABLE);
  });

  it.each([
    { name: "system.set_telemetry", decode: replies.decodeTelemetrySwitch, good: { telemetry: { crash_reports: false } }, read: { crash_reports: false }, bad: [{}, { telemetry: { crash_reports: 1 } }] },
    { name: "session.attach", decode: replies.decodeAttachAnswer, good: { subscription_id: "sub-1" }, read: "sub-1", bad: [null, "sub-1"] },
    { name: "session.prompt", decode: replies.decodePromptAnswer, good: { turn_id: "t1" }, read: "t1", bad: [null, ["t1"]] },
    { name: "vozozor.usage", decode: replies.decodeUsageAnswer, good: { usage: { windows: [] }, detail: null }, read: { usage: { windows: [] }, detail: null }, bad: [null, 3] },
  ])("$name reads what the gateway sends and refuses what it cannot read", ({ decode, good, read, bad }) => {
    expect(decode(good)).toEqual(read);
    for (const value of bad) expect(refusal(decode, value)).toMatch(UNREADABLE);
  });

  it("a courtesy field of the wrong type costs nothing", () => {
    expect(replies.decodeAttachAnswer({ subscription_id: 5 })).toBeUndefined();
    expect(replies.decodePromptAnswer({})).toBeUndefined();
    expect(replies.decodeUsageAnswer({ usage: "lots", detail: 4 })).toEqual({ usage: undefined, detail: undefined });
  });
});
