// Typing makes many small writes: one terminal_write is in flight at a time, and what was typed
// meanwhile goes out together in the next one, in order.
import { describe, expect, it } from "vitest";
import { openTerminalSession } from "../../platform/bridge";
import { shell } from "../../test/shellDouble";

type Step = { type: string } | { finish: "ok" | "fail" };

async function run(steps: Step[]) {
  const double = shell();
  const pending: { resolve: () => void; reject: (e: unknown) => void }[] = [];
  double.handle("terminal_open", () => ({ id: 3, shell: "/bin/sh" }));
  double.handle("terminal_write", () => new Promise<null>((resolve, reject) => pending.push({ resolve: () => resolve(null), reject })));
  double.handle("terminal_close", () => null);
  const session = await openTerminalSession("box", null, 80, 24, () => {}, () => {}, () => {});
  for (const step of steps) {
    if ("type" in step) session.write(step.type);
    else {
      const next = pending.shift();
      if (step.finish === "ok") next?.resolve();
      else next?.reject("terminal closed");
      await new Promise((r) => setTimeout(r, 0));
    }
  }
  return double.callsOf("terminal_write").map((c) => String(c.data));
}

describe("terminal write coalescing", () => {
  it.each<{ name: string; steps: Step[]; sent: string[] }>([
    { name: "one key", steps: [{ type: "a" }], sent: ["a"] },
    { name: "keys typed while a write is in flight go together", steps: [{ type: "l" }, { type: "s" }, { type: " " }, { type: "-l" }, { finish: "ok" }], sent: ["l", "s -l"] },
    { name: "order is kept across rounds", steps: [{ type: "1" }, { type: "2" }, { finish: "ok" }, { type: "3" }, { finish: "ok" }, { type: "4" }, { finish: "ok" }], sent: ["1", "2", "3", "4"] },
    { name: "text typed after the writes finished starts a new one", steps: [{ type: "a" }, { finish: "ok" }, { type: "b" }], sent: ["a", "b"] },
    { name: "a failed write does not stop the next", steps: [{ type: "a" }, { type: "b" }, { finish: "fail" }], sent: ["a", "b"] },
  ])("$name", async ({ steps, sent }) => {
    expect(await run(steps)).toEqual(sent);
  });
});
