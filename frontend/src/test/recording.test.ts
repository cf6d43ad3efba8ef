// The page's own decoders read what the native side really handed to a page in a scripted session
// of the real window (tests/window/recording_test.cpp writes the record; ctest runs this file after
// it with KEST_PAGE_RECORDING naming the file). One message dropped, read only in part or read by
// nothing fails here (the readers are in ./readers).

// @vitest-environment node

import { describe, expect, it } from "vitest";

import { readRecorded, type Recorded } from "./readers";

// The test runs in Node; its built-ins come in by name, outside the page's own types.
const builtin = <T>(name: string): Promise<T> => import(/* @vite-ignore */ name);
const { env } = await builtin<{ env: Record<string, string | undefined> }>("node:process");
const { readFileSync } = await builtin<{ readFileSync: (path: string, encoding: "utf8") => string }>("node:fs");

const RECORD = env.KEST_PAGE_RECORDING;

describe.skipIf(RECORD === undefined || RECORD === "")("the page reads what the native side sent", () => {
  const lines = (RECORD ? readFileSync(RECORD, "utf8") : "")
    .split("\n")
    .filter((l) => l !== "")
    .map((l) => JSON.parse(l) as Recorded);

  it("has a session's worth of messages", () => {
    const kinds = new Set(lines.map((l) => l.kind));
    expect([...kinds].sort()).toEqual(expect.arrayContaining(["bytes", "channel", "reply"]));
    const methods = lines
      .filter((l) => l.name === "gw_events_register" && l.kind === "channel")
      .flatMap((l) => (JSON.parse(l.text ?? "[]") as Array<{ method?: string }>).map((i) => i.method));
    expect(methods).toContain("gateway.compat");
  });

  it("drops nothing and finds nothing unreadable", () => {
    const findings = lines.map(readRecorded);
    const failures = findings.filter((f) => f.problems.length > 0);
    const summary = [...new Set(failures.flatMap((f) => f.problems.map((p) => `${f.what}: ${p}`)))];
    expect(summary).toEqual([]);
  });
});

describe("the record's reader", () => {
  const reply = (name: string, value: unknown): Recorded => ({ kind: "reply", name, status: 200, text: JSON.stringify(value) });
  it.each([
    { name: "a gateway reply no decoder reads", line: reply("gw_request made.up", {}), problems: ["no decoder reads it"] },
    { name: "a dropped entry", line: reply("gw_request workspace.list", { workspaces: [{ path: "/p" }, { path: 3 }] }), problems: ["1 of 2 entries dropped"] },
    { name: "a list that did not come", line: reply("gw_request agents.list", {}), problems: ["no list"] },
    { name: "a chat list that did not come", line: reply("gw_request session.list", { list_version: 2 }), problems: [expect.stringContaining("unreadable")] },
    { name: "a long poll's unchanged chat list", line: reply("gw_request session.list", { list_version: 2, unchanged: true }), problems: [] },
    { name: "a field left out", line: reply("gw_request vozozor.status", { vozozores: [{ vozozor: "a", installed: "yes" }] }), problems: ["its installed left out"] },
    { name: "a whole answer that does not read", line: reply("telemetry_status", { usage: 1 }), problems: [expect.stringContaining("unreadable")] },
    { name: "a reply read whole", line: reply("gw_request session.get", { session: { id: "s", title: "T" } }), problems: [] },
    { name: "a refusal", line: { ...reply("gw_request made.up", { message: "no" }), status: 500 }, problems: [] },
    { name: "a command's list entry dropped", line: reply("ports_holders", [{ port: 80, pid: 1, process: "p", command: "c" }, { port: 0 }]), problems: ["1 of 2 entries dropped"] },
    { name: "a command's answer that does not read", line: reply("linear_status", { connected: "yes" }), problems: [expect.stringContaining("The app sent an unreadable Linear connection")] },
    { name: "an acknowledgement that carries a value", line: reply("preview_close", { closed: true }), problems: ["an acknowledgement that carries a value"] },
    { name: "no answer where none may come", line: reply("push_take_launch_tap", null), problems: [] },
  ])("$name", ({ line, problems }) => {
    expect(readRecorded(line).problems).toEqual(problems);
  });
});
