import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deliverNotification } from "../../model/attention/deliver";
import type { HostRecord } from "../../platform/bridge/types";
import { connectionStore } from "../../platform/connection/store";
import { settingsStore } from "../../platform/storage/settings";
import { installFakeStorage } from "../../test/fakeStorage";
import { shell, type Handler } from "../../test/shellDouble";
import { sessionsKey } from "../../model/chatlist/list";
import {
  chatAgentName,
  createSlackPerHostStore,
  gatewayHandlesSlack,
  sendSlackDm,
  shareMachineName,
  slackAction,
  slackPerHostStore,
  updateSlackHost,
  useSlackPerHost,
} from "./perHost";

const METHOD_NOT_FOUND = { type: "rpc", code: -32601, message: "method not found" };
const CONNECTED = { user: { name: "ann", team_name: "Acme", team_domain: "acme" }, bot: { name: "kest", team_name: "Acme", team_domain: "acme" } };

const HOSTS: HostRecord[] = [
  { id: "local", alias: "local", label: "This computer", kind: "local" },
  { id: "p2p:a", alias: "a", label: " Lab ", kind: "p2p" },
  { id: "p2p:b", alias: "b", label: "Away", kind: "p2p" },
];

function gateway(methods: Record<string, Handler>): void {
  shell().handle("gw_request", (args) => {
    const answer = methods[`${String(args.hostId)} ${String(args.method)}`];
    if (answer === undefined) throw METHOD_NOT_FOUND;
    return answer(args);
  });
}
const gwCalls = (method: string) => shell().callsOf("gw_request").filter((c) => c.method === method).map((c) => c.hostId);

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function Job({ hosts }: { hosts: HostRecord[] }) {
  useSlackPerHost(hosts);
  return null;
}
const client = () => new QueryClient({ defaultOptions: { queries: { retry: false } } });
const mountJob = (queries = client()) =>
  render(
    <QueryClientProvider client={queries}>
      <Job hosts={HOSTS} />
    </QueryClientProvider>,
  );

beforeEach(() => {
  installFakeStorage();
  settingsStore.getState().update({ slackNotify: false });
  slackPerHostStore.setState({ hosts: {} });
  const up = { connected: true, healthy: true };
  connectionStore.setState({ conn: { local: up, "p2p:a": up, "p2p:b": { connected: false, healthy: false } } });
});
afterEach(() => {
  vi.useRealTimers();
  connectionStore.setState({ conn: {} });
});

describe("telling each gateway", () => {
  it.each([
    { on: true, wasOn: null, action: "share" },
    { on: true, wasOn: false, action: "share" },
    { on: false, wasOn: true, action: "clear" },
    { on: false, wasOn: false, action: "read" },
    { on: false, wasOn: null, action: "read" },
  ] as const)("on $on after $wasOn: $action", ({ on, wasOn, action }) => {
    expect(slackAction(on, wasOn)).toBe(action);
  });

  it.each([
    { name: "this computer", host: { kind: "local", label: "Mine" }, machine: null },
    { name: "a trimmed label", host: { kind: "p2p", label: "  Lab " }, machine: "Lab" },
    { name: "a blank label", host: { kind: "p2p", label: "  " }, machine: null },
  ] as const)("names $name", ({ host, machine }) => {
    expect(shareMachineName(host)).toBe(machine);
  });

  it("shares with every up host while DMs are on, and clears them at once when DMs go off", async () => {
    settingsStore.getState().update({ slackNotify: true });
    shell().handle("slack_status", () => CONNECTED);
    shell().handle("slack_share", () => ({ configured: true, bot: "kest" }));
    gateway({ "local slack.clear": () => ({ configured: false }), "p2p:a slack.clear": () => ({ configured: false }) });
    mountJob();
    await waitFor(() => expect(gatewayHandlesSlack("p2p:a")).toBe(true));
    expect(shell().callsOf("slack_share")).toEqual([
      { hostId: "local", machine: null },
      { hostId: "p2p:a", machine: "Lab" },
    ]);
    expect(gatewayHandlesSlack("local")).toBe(true);
    expect(gatewayHandlesSlack("p2p:b")).toBe(false);

    await act(async () => settingsStore.getState().update({ slackNotify: false }));
    // No delay for taking the token back: both requests are out before any timer could fire.
    expect(gwCalls("slack.clear")).toEqual(["local", "p2p:a"]);
    await waitFor(() => expect(gatewayHandlesSlack("local")).toBe(false));
    expect(gatewayHandlesSlack("p2p:a")).toBe(false);
    expect(shell().callsOf("slack_share")).toHaveLength(2);
  });

  it("starts the delay over when a machine changes within it", async () => {
    vi.useFakeTimers();
    settingsStore.getState().update({ slackNotify: true });
    shell().handle("slack_status", () => CONNECTED);
    shell().handle("slack_share", () => ({ configured: true }));
    const queries = client();
    const view = render(
      <QueryClientProvider client={queries}>
        <Job hosts={HOSTS} />
      </QueryClientProvider>,
    );
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell().callsOf("slack_status")).toHaveLength(1);
    const renamed = HOSTS.map((h) => (h.id === "p2p:a" ? { ...h, label: "Lab 2" } : h));
    view.rerender(
      <QueryClientProvider client={queries}>
        <Job hosts={renamed} />
      </QueryClientProvider>,
    );
    await vi.advanceTimersByTimeAsync(1000);
    expect(shell().callsOf("slack_share")).toEqual([]);
    await vi.advanceTimersByTimeAsync(600);
    expect(shell().callsOf("slack_share")).toEqual([
      { hostId: "local", machine: null },
      { hostId: "p2p:a", machine: "Lab 2" },
    ]);
  });

  it("only reads the gateways while DMs are off, and marks those that cannot send them", async () => {
    shell().handle("slack_status", () => CONNECTED);
    gateway({ "local slack.status": () => ({ configured: true }) });
    mountJob();
    await waitFor(() => expect(slackPerHostStore.getState().hosts).toEqual({ local: { configured: true }, "p2p:a": "unsupported" }));
    expect(gwCalls("slack.status")).toEqual(["local", "p2p:a"]);
    expect(shell().callsOf("slack_share")).toEqual([]);
    expect(gatewayHandlesSlack("p2p:a")).toBe(false);
  });
});

describe("updateSlackHost", () => {
  it("keeps the answer of the latest request only", async () => {
    const store = createSlackPerHostStore();
    const slowRead = deferred<unknown>();
    gateway({ "p2p:a slack.status": () => slowRead.promise });
    shell().handle("slack_share", () => ({ configured: true }));
    const read = updateSlackHost(HOSTS[1] as HostRecord, "read", store);
    await updateSlackHost(HOSTS[1] as HostRecord, "share", store);
    slowRead.resolve({ configured: false });
    await read;
    expect(store.getState().hosts).toEqual({ "p2p:a": { configured: true } });
  });

  it("logs any other failure and keeps what it knew", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = createSlackPerHostStore();
    store.setState({ hosts: { "p2p:a": { configured: true } } });
    shell().handle("gw_request", () => {
      throw { type: "timeout", host_id: "p2p:a", ms: 15000 };
    });
    await updateSlackHost(HOSTS[1] as HostRecord, "clear", store);
    expect(store.getState().hosts).toEqual({ "p2p:a": { configured: true } });
    expect(warn).toHaveBeenCalledWith("Slack DMs on p2p:a:", { type: "timeout", host_id: "p2p:a", ms: 15000 });
  });
});

describe("sendSlackDm", () => {
  const chat = { title: "Fix login", machine: "Lab", hostId: "p2p:a" };
  it.each([
    { name: "its machine sends it itself", notify: true, handled: true, status: CONNECTED, asked: 0, sent: [] as unknown[] },
    { name: "DMs are off", notify: false, handled: false, status: CONNECTED, asked: 0, sent: [] },
    { name: "Slack has only one token", notify: true, handled: false, status: { user: null, bot: CONNECTED.bot }, asked: 1, sent: [] },
    { name: "the page sends it", notify: true, handled: false, status: CONNECTED, asked: 1, sent: [{ text: "*Fix login* needs your input on *Lab*" }] },
  ])("$name", async ({ notify, handled, status, asked, sent }) => {
    settingsStore.getState().update({ slackNotify: notify });
    slackPerHostStore.setState({ hosts: { "p2p:a": { configured: handled } } });
    shell().handle("slack_status", () => status);
    shell().handle("slack_notify", () => null);
    await sendSlackDm("attention", chat);
    expect(shell().callsOf("slack_status")).toHaveLength(asked);
    expect(shell().callsOf("slack_notify")).toEqual(sent);
  });

  it("only logs a DM that cannot be sent", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    settingsStore.getState().update({ slackNotify: true });
    shell().handle("slack_status", () => CONNECTED);
    shell().handle("slack_notify", () => {
      throw { code: "network", message: "Slack is unreachable" };
    });
    await expect(sendSlackDm("failed", chat)).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("Could not send the Slack DM", { code: "network", message: "Slack is unreachable" });
  });

  it("names the chat's agent when its machine's chat list knows it", async () => {
    settingsStore.getState().update({ slackNotify: true });
    shell().handle("slack_status", () => CONNECTED);
    shell().handle("slack_share", () => ({ configured: false }));
    shell().handle("slack_notify", () => null);
    const queries = client();
    queries.setQueryData(sessionsKey("p2p:b"), { hostId: "p2p:b", sessions: [{ id: "s1", agent_info: { id: "claude", display_name: "Claude <3" } }] });
    mountJob(queries);
    void deliverNotification("failed", { hostId: "p2p:b", sessionId: "s1" }, "Deploy", () => false);
    await waitFor(() => expect(shell().callsOf("slack_notify")).toEqual([{ text: "*Deploy* failed on *p2p:b* · Claude &lt;3" }]));
  });

  it("is what a chat's notification sends while the job runs", async () => {
    settingsStore.getState().update({ slackNotify: true });
    shell().handle("slack_status", () => CONNECTED);
    shell().handle("slack_share", () => ({ configured: false }));
    shell().handle("slack_notify", () => null);
    const view = mountJob();
    await deliverNotification("completed", { hostId: "p2p:b", sessionId: "s1" }, "Deploy", () => true);
    expect(shell().callsOf("slack_notify")).toEqual([]);
    void deliverNotification("completed", { hostId: "p2p:b", sessionId: "s1" }, "Deploy", () => false);
    await waitFor(() => expect(shell().callsOf("slack_notify")).toEqual([{ text: "*Deploy* finished on *p2p:b*" }]));
    view.unmount();
    await deliverNotification("completed", { hostId: "p2p:b", sessionId: "s1" }, "Deploy", () => false);
    expect(shell().callsOf("slack_notify")).toHaveLength(1);
  });
});

describe("chatAgentName", () => {
  const chat = { hostId: "h", sessionId: "s1" };
  const withList = (list: unknown) => {
    const queries = client();
    if (list !== undefined) queries.setQueryData(sessionsKey("h"), list);
    return queries;
  };
  const listOf = (...sessions: unknown[]) => ({ hostId: "h", sessions });
  it.each([
    ["its display name", listOf({ id: "s1", agent_info: { id: "claude", display_name: " Claude " } }), "Claude"],
    ["its id when the name is blank", listOf({ id: "s1", agent_info: { id: "claude", display_name: "  " } }), "claude"],
    ["its id when the name is not text", listOf({ id: "s1", agent_info: { id: "claude", display_name: 7 } }), "claude"],
    ["nothing for agent info that is not an object", listOf({ id: "s1", agent_info: "claude" }), ""],
    ["nothing for another chat only", listOf({ id: "s2", agent_info: { id: "codex" } }), ""],
    ["the chat past malformed rows", listOf(null, 5, { id: "s1", agent_info: { id: "codex" } }), "codex"],
    ["nothing for a list without sessions", { hostId: "h", sessions: "many" }, ""],
    ["nothing before the list arrived", undefined, ""],
  ])("%s", (_name, list, name) => {
    expect(chatAgentName(withList(list), chat)).toBe(name);
  });
});
