import { beforeEach, describe, expect, it, vi } from "vitest";
import type { NotificationKind } from "./notifier";

let notifier: typeof import("./notifier");

beforeEach(async () => {
  vi.resetModules();
  notifier = await import("./notifier");
});

type Step = { seq: unknown; type: string; fields?: Record<string, unknown>; visible?: boolean; replayed?: boolean; kind: NotificationKind | null };

const chat = { hostId: "local", sessionId: "a" };
const run = (steps: Step[]) =>
  steps.map((s) =>
    notifier.chatNotifier.claim({ ...chat, seq: s.seq, payload: { type: s.type, ...s.fields }, visible: s.visible ?? false, replayed: s.replayed ?? false }),
  );

describe("chatNotifier", () => {
  const sequences: Array<{ name: string; steps: Step[] }> = [
    {
      name: "a state change to waiting, then its approval request: one notice",
      steps: [
        { seq: 1, type: "state_changed", fields: { state: "requires_action" }, kind: "attention" },
        { seq: 2, type: "approval_requested", fields: { request: { id: "r1" } }, kind: null },
      ],
    },
    {
      name: "an approval request, then the state change it brings: one notice",
      steps: [
        { seq: 1, type: "approval_requested", fields: { request: { id: "r1" } }, kind: "attention" },
        { seq: 2, type: "state_changed", fields: { state: "requires_action" }, kind: null },
      ],
    },
    {
      name: "the same request announced again under a new sequence: no second notice",
      steps: [
        { seq: 1, type: "approval_requested", fields: { request: { id: "r1" } }, kind: "attention" },
        { seq: 2, type: "approval_requested", fields: { request: { id: "r1" } }, kind: null },
        { seq: 3, type: "approval_requested", fields: { request: { id: "r2" } }, kind: "attention" },
      ],
    },
    {
      name: "an event at or below the last claimed sequence claims nothing",
      steps: [
        { seq: 5, type: "turn_completed", kind: "completed" },
        { seq: 5, type: "turn_completed", kind: null },
        { seq: 4, type: "turn_failed", kind: null },
        { seq: Number.NaN, type: "turn_failed", kind: null },
        { seq: "6", type: "turn_failed", kind: null },
      ],
    },
    {
      name: "a finished turn of the visible chat, or a replayed one, is not announced but is claimed",
      steps: [
        { seq: 1, type: "turn_completed", visible: true, kind: null },
        { seq: 1, type: "turn_completed", kind: null },
        { seq: 2, type: "turn_failed", replayed: true, kind: null },
        { seq: 3, type: "turn_failed", kind: "failed" },
      ],
    },
    {
      name: "a new wait after the approvals were resolved is announced again",
      steps: [
        { seq: 1, type: "approval_requested", fields: { request: { id: "r1" } }, kind: "attention" },
        { seq: 2, type: "approval_resolved", fields: { approval_id: "r1" }, kind: null },
        { seq: 3, type: "state_changed", fields: { state: "running" }, kind: null },
        { seq: 4, type: "state_changed", fields: { state: "requires_action" }, kind: "attention" },
      ],
    },
  ];
  it.each(sequences)("$name", ({ steps }) => {
    expect(run(steps)).toEqual(steps.map((s) => s.kind));
  });

  it("a snapshot starts the record afresh, unless the record already went past it", () => {
    run([{ seq: 3, type: "approval_requested", fields: { request: { id: "r1" } }, kind: "attention" }]);
    notifier.chatNotifier.snapshot(chat, 2, false);
    // The record kept its approval: the same request is still known.
    expect(run([{ seq: 4, type: "approval_requested", fields: { request: { id: "r1" } }, kind: null }])).toEqual([null]);
    notifier.chatNotifier.snapshot(chat, 10, false);
    expect(run([{ seq: 11, type: "approval_requested", fields: { request: { id: "r1" } }, kind: "attention" }])).toEqual(["attention"]);
  });
});

describe("delivery", () => {
  let deliver: typeof import("./deliver");
  let settings: typeof import("../../platform/storage/settings");
  let shell: typeof import("../../test/shellDouble").shell;

  beforeEach(async () => {
    vi.resetModules();
    deliver = await import("./deliver");
    settings = await import("../../platform/storage/settings");
    ({ shell } = await import("../../test/shellDouble"));
    shell().handle("plugin:notification|is_permission_granted", () => true);
    shell().handle("plugin:notification|notify", () => null);
  });

  const settle = () => new Promise((done) => setTimeout(done, 0));
  const finished = (seq: number) => ({ hostId: "local", sessionId: "a", seq, payload: { type: "turn_completed" } });

  it("posts a finished turn of a hidden chat once, with its title and the sound", async () => {
    settings.settingsStore.getState().update({ notificationsEnabled: true, notificationSound: true });
    const slack = vi.fn();
    deliver.setSlackAttentionHook(slack);
    deliver.setMachineLabelSource(() => "Laptop");
    const agent = vi.fn(() => "Claude");
    deliver.setChatAgentNameSource(agent);
    deliver.notifyChatEvent(finished(5), () => "  Fix login  ", () => false);
    deliver.notifyChatEvent(finished(5), () => "Fix login", () => false);
    await settle();
    expect(shell().callsOf("plugin:notification|notify")).toEqual([{ title: "Fix login", body: "Response ready.", sound: "default" }]);
    expect(slack).toHaveBeenCalledTimes(1);
    expect(slack).toHaveBeenCalledWith("completed", "  Fix login  ", "Laptop", "local", "Claude");
    expect(agent).toHaveBeenCalledWith(expect.objectContaining({ hostId: "local", sessionId: "a" }));
  });

  it("with notifications off posts nothing, while the Slack hook is still called", async () => {
    settings.settingsStore.getState().update({ notificationsEnabled: false });
    const slack = vi.fn();
    deliver.setSlackAttentionHook(slack);
    deliver.notifyChatEvent(finished(1), () => "", () => false);
    await settle();
    expect(shell().callsOf("plugin:notification|notify")).toEqual([]);
    expect(slack).toHaveBeenCalledWith("completed", "New chat", "local", "local", "");
  });

  it("posts nothing for the visible chat, nor without permission, and says so to the test action", async () => {
    settings.settingsStore.getState().update({ notificationsEnabled: true, notificationSound: false });
    deliver.notifyChatEvent(finished(1), () => "T", () => true);
    await settle();
    expect(shell().callsOf("plugin:notification|notify")).toEqual([]);
    expect(await deliver.sendTestNotification()).toBe(true);
    expect(shell().callsOf("plugin:notification|notify")).toEqual([{ title: "Test notification", body: "Needs your attention." }]);
    shell().handle("plugin:notification|is_permission_granted", () => false);
    expect(await deliver.sendTestNotification()).toBe(false);
  });

  it("a refused notification is logged and dropped", async () => {
    settings.settingsStore.getState().update({ notificationsEnabled: true });
    shell().handle("plugin:notification|notify", () => {
      throw "the notification service is not running";
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await deliver.sendTestNotification()).toBe(false);
    expect(warn).toHaveBeenCalledWith("Could not send conversation notification", "the notification service is not running");
  });
});
