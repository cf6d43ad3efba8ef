import { describe, expect, it } from "vitest";
import { clockTime } from "../../shared/time/words";
import { hostile } from "../../test/hostile";
import { alternativeTooltip, decodeLimitWait, limitTexts } from "./limit";

const now = new Date(2030, 0, 10, 12, 0).getTime();
const later = now + 90 * 60_000;
const resume = now + 30 * 60_000;

describe("the usage-limit notice", () => {
  it.each([
    {
      name: "scheduled, reset known",
      wait: { window: "weekly", resets_at_ms: later, resume_at_ms: later + 30_000, attempts: 0 },
      status: `continues at ${clockTime(later + 30_000, now)}`,
      explanation: `The weekly limit resets at ${clockTime(later, now)}. Kestrane sends “continue” in this chat 30 seconds later.`,
      button: "Cancel",
    },
    {
      name: "scheduled, reset unknown, tried before",
      wait: { window: "session", resume_at_ms: resume, attempts: 1 },
      status: `checking again at ${clockTime(resume, now)}`,
      explanation: `The agent didn't say when its limit resets. Kestrane sends “continue” at ${clockTime(resume, now)} to check, then waits longer each time it's still limited.`,
      button: "Cancel",
    },
    {
      name: "not scheduled, no window word",
      wait: { window: "daily", resets_at_ms: later },
      status: `resets at ${clockTime(later, now)}`,
      explanation: `The usage limit resets at ${clockTime(later, now)}. Nothing is sent until you do.`,
      button: "Continue then",
    },
    {
      name: "nothing known, a reset in the past",
      wait: { resets_at_ms: now - 1 },
      status: "paused",
      explanation: "The agent didn't say when its limit resets. Nothing is sent until you do.",
      button: "Continue later",
    },
  ])("$name", ({ wait, status, explanation, button }) => {
    expect(limitTexts(wait, now)).toMatchObject({ status, explanation, button });
  });

  it("describes the first alternative account and names the others", () => {
    expect(
      alternativeTooltip([
        { name: "Work", account: "w", usage: { session_used_pct: 12.4, weekly_used_pct: null } },
        { name: "API", account: "a", usage: null },
        { name: "Spare", account: "s", usage: {} },
      ]),
    ).toBe("Work · 5h 12%. Moves this chat to it and sends “continue”. Also free: API, Spare.");
    expect(alternativeTooltip([{ name: "API", account: "a", usage: null }])).toBe("API · API billing. Moves this chat to it and sends “continue”.");
  });
});

describe("a usage-limit wait as the machine sent it", () => {
  const alt = { name: "Work", account: "work", usage: { session_used_pct: 10, weekly_used_pct: null } };
  it.each([
    { name: "not an object", value: "soon", wait: null },
    { name: "a list", value: [{ window: "weekly" }], wait: null },
    { name: "a whole wait", value: { window: "weekly", resets_at_ms: 5, resume_at_ms: null, attempts: 2, alternatives: [alt] }, wait: { window: "weekly", resets_at_ms: 5, resume_at_ms: null, attempts: 2, alternatives: [alt] } },
    { name: "mistyped fields left out", value: { window: 3, resets_at_ms: "5", resume_at_ms: Infinity, attempts: -1, alternatives: "x" }, wait: {} },
    {
      name: "an unreadable alternative dropped, its neighbours kept",
      value: { alternatives: [null, alt, { name: 4, account: "a" }, { ...alt, usage: "lots" }] },
      wait: { alternatives: [alt, { ...alt, usage: null }] },
    },
  ])("$name", ({ value, wait }) => {
    expect(decodeLimitWait(value)).toEqual(wait);
  });

  it("gives the notice's words for any hostile wait without throwing", () => {
    const gen = hostile(109);
    for (let i = 0; i < 300; i += 1) {
      const value = gen.int(2) === 0 ? gen.value() : { ...gen.object(), alternatives: Array.from({ length: gen.int(4) }, () => gen.value(2)) };
      const wait = decodeLimitWait(value);
      if (wait === null) continue;
      expect(typeof limitTexts(wait, now).status).toBe("string");
      expect(typeof alternativeTooltip(wait.alternatives ?? [])).toBe("string");
    }
  });
});
