import { describe, expect, it } from "vitest";
import { hostile } from "../../test/hostile";
import { decodeHostList, decodeTelemetryState, decodeTerminalOpened, decodeUpdateFailure } from "./replyDecode";

const refusal = (decode: (value: unknown) => unknown, value: unknown): string | null => {
  try {
    decode(value);
    return null;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
};

// What the native side writes for each (its own tests pin the same texts).
const LOCAL = { alias: "local", id: "local", kind: "local", label: "This machine" };
const TELEMETRY = { crash_reports: false, usage: true, crash_reports_available: false, usage_config: null, install_id: "i-1" };
const FAILURE = { at_ms: 5, command: "gw update", exit_code: 2, log_path: "/tmp/u.log", log_tail: ["boom"], trigger: "upgrade" };

describe("the machine list", () => {
  it("keeps the machines that read and drops the others on their own", () => {
    const remote = { id: "p2p:ab", alias: "box", label: "", kind: "p2p" };
    const bad = [null, 3, "local", [], { ...LOCAL, id: "" }, { ...LOCAL, id: 7 }, { ...LOCAL, kind: "ssh" }, { ...LOCAL, label: null }];
    expect(decodeHostList([LOCAL, ...bad, remote])).toEqual([LOCAL, remote]);
  });

  it("refuses an answer that is no list, saying where to act", () => {
    for (const value of [null, {}, "x", { hosts: [LOCAL] }, Array.from({ length: 1001 }, () => LOCAL)]) {
      expect(refusal(decodeHostList, value)).toBe("The app sent an unreadable list of machines; restart Kestrane.");
    }
  });

  it("reads any hostile list into whole machine records", () => {
    const gen = hostile(4102);
    for (let i = 0; i < 300; i += 1) {
      const list = Array.from({ length: gen.int(6) }, () => (gen.int(3) === 0 ? { ...LOCAL, ...gen.object(1) } : gen.value(2)));
      for (const host of decodeHostList(list)) {
        expect(typeof host.id === "string" && host.id !== "" && typeof host.alias === "string" && typeof host.label === "string").toBe(true);
        expect(["local", "p2p"]).toContain(host.kind);
      }
    }
  });
});

describe("single answers", () => {
  it.each([
    {
      name: "the privacy settings",
      decode: decodeTelemetryState,
      good: [TELEMETRY, { ...TELEMETRY, usage_config: { key: "k", host: "https://h" } }],
      bad: [null, {}, { ...TELEMETRY, usage: "yes" }, { ...TELEMETRY, usage_config: { key: 1, host: "h" } }, { ...TELEMETRY, install_id: undefined }],
    },
    {
      name: "a failed update's report",
      decode: decodeUpdateFailure,
      good: [FAILURE, { ...FAILURE, exit_code: null, trigger: "provision", log_tail: [] }],
      bad: [{}, "failed", { ...FAILURE, trigger: "other" }, { ...FAILURE, exit_code: 1.5 }, { ...FAILURE, log_tail: [1] }],
    },
    {
      name: "an opened terminal",
      decode: decodeTerminalOpened,
      good: [{ id: 3, shell: "/bin/bash" }],
      bad: [null, { id: "3", shell: "sh" }, { id: -1, shell: "sh" }, { id: 1.5, shell: "sh" }, { id: 3 }],
    },
  ])("$name reads what the native side sends and refuses the rest with a sentence", ({ decode, good, bad }) => {
    for (const value of good) expect(decode(value)).toEqual(value);
    for (const value of bad) expect(refusal(decode, value)).toMatch(/^The app sent .+\.$/);
  });

  it("no report of a failed update reads as none", () => {
    expect(decodeUpdateFailure(null)).toBeNull();
    expect(decodeUpdateFailure(undefined)).toBeNull();
  });
});
