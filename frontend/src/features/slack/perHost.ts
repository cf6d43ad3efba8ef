// Slack DMs per machine: a gateway that holds the Slack bot token sends the user's DMs about its own
// chats itself, even with this device closed; for the others the page sends them while it runs.
// The page-wide job tells every connected gateway which of the two holds, and keeps each gateway's
// answer so the page knows which chats it must message about.

import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef } from "react";
import type { NotificationKind } from "../../model/attention/notifier";
import { setChatAgentNameSource, setSlackAttentionHook } from "../../model/attention/deliver";
import type { ChatRef } from "../../model/attention/store";
import { slackNotify, slackShare, slackStatus } from "../../platform/bridge/commands";
import { isMethodNotFound } from "../../platform/bridge/errors";
import type { HostRecord } from "../../platform/bridge/types";
import { sessionsKey } from "../../model/chatlist/list";
import { connectionStore, isUp } from "../../platform/connection/store";
import { slackGatewayClear, slackGatewayStatus } from "../../platform/gateway/request";
import { isObject } from "../../shared/fields";
import { useLatest } from "../../shared/latest";
import { createStore, useStore } from "../../shared/store";
import { settingsStore } from "../../platform/storage/settings";
import { decodeSlackStatus, slackConnected, slackDmText, useSlackStatus } from "../../model/slack/status";

/** A gateway's own Slack status, or "unsupported" when its gateway cannot send DMs. */
export type SlackHostState = { configured: boolean; [field: string]: unknown } | "unsupported";
export type SlackPerHostState = { hosts: Record<string, SlackHostState> };
export type SlackAction = "share" | "clear" | "read";

export function createSlackPerHostStore() {
  return createStore<SlackPerHostState>()(() => ({ hosts: {} }));
}

export const slackPerHostStore = createSlackPerHostStore();
type Store = typeof slackPerHostStore;

export function useSlackPerHostState(): Record<string, SlackHostState> {
  return useStore(slackPerHostStore, (s) => s.hosts);
}

/** The gateway's answer; one that is not a status object counts as "not configured". */
export function decodeGatewaySlack(value: unknown): SlackHostState {
  if (!isObject(value)) return { configured: false };
  return { ...value, configured: value.configured === true };
}

export function gatewayHandlesSlack(hostId: string, hosts: Record<string, SlackHostState> = slackPerHostStore.getState().hosts): boolean {
  const state = hosts[hostId];
  return state !== undefined && state !== "unsupported" && state.configured;
}

/** How the gateway names this machine in its DMs: nothing for this computer's own gateway. */
export function shareMachineName(host: Pick<HostRecord, "kind" | "label">): string | null {
  if (host.kind === "local") return null;
  const label = host.label.trim();
  return label === "" ? null : label;
}

// Only the answer of the latest request to a host is kept: a slow "read" must not overwrite what a
// later "share" or "clear" made of that gateway.
const lastRequest = new Map<string, number>();
let requestCount = 0;

function record(store: Store, hostId: string, state: SlackHostState): void {
  store.setState((s) => ({ hosts: { ...s.hosts, [hostId]: state } }));
}

/** Sends one action to a host's gateway and records its answer; failures are only logged. */
export async function updateSlackHost(host: Pick<HostRecord, "id" | "kind" | "label">, action: SlackAction, store: Store = slackPerHostStore): Promise<void> {
  const request = ++requestCount;
  lastRequest.set(host.id, request);
  let state: SlackHostState;
  try {
    const answer =
      action === "share"
        ? await slackShare(host.id, shareMachineName(host))
        : action === "clear"
          ? await slackGatewayClear(host.id)
          : await slackGatewayStatus(host.id);
    state = decodeGatewaySlack(answer);
  } catch (error) {
    if (!isMethodNotFound(error)) {
      console.warn(`Slack DMs on ${host.id}:`, error);
      return;
    }
    state = "unsupported";
  }
  if (lastRequest.get(host.id) === request) record(store, host.id, state);
}

/** What to tell the gateways: hand them the token while DMs are on, take it back once they go off. */
export function slackAction(on: boolean, wasOn: boolean | null): SlackAction {
  if (on) return "share";
  return wasOn === true ? "clear" : "read";
}

export const SLACK_SHARE_DELAY_MS = 1500;

export type SlackDmRequest = { title: string; machine: string; hostId: string; agent?: string };

/** The DM for a chat that needs the user, finished or failed, unless its own gateway sends it. */
export async function sendSlackDm(kind: NotificationKind, { title, machine, hostId, agent }: SlackDmRequest): Promise<void> {
  if (gatewayHandlesSlack(hostId)) return;
  const text = slackDmText(kind, { title, machine, agent }, settingsStore.getState());
  if (text === "") return;
  try {
    if (!slackConnected(decodeSlackStatus(await slackStatus()))) return;
    await slackNotify(text);
  } catch (error) {
    console.warn("Could not send the Slack DM", error);
  }
}

const nameText = (value: unknown): string => (typeof value === "string" ? value.trim() : "");

/** The agent's name of a chat in its machine's cached chat list: its display name, else its id, else "". */
export function chatAgentName(client: QueryClient, chat: ChatRef): string {
  const list: unknown = client.getQueryData(sessionsKey(chat.hostId));
  const sessions = isObject(list) && Array.isArray(list.sessions) ? list.sessions : [];
  const session: unknown = sessions.find((s: unknown) => isObject(s) && s.id === chat.sessionId);
  const agent = isObject(session) && isObject(session.agent_info) ? session.agent_info : {};
  return nameText(agent.display_name) || nameText(agent.id);
}

/** Runs for the page's whole life: keeps every connected gateway told, and sends the page's DMs. */
export function useSlackPerHost(hosts: readonly HostRecord[]): void {
  const client = useQueryClient();
  const { data: status } = useSlackStatus();
  const slackNotifyOn = useStore(settingsStore, (s) => s.slackNotify);
  const upIds = useStore(connectionStore, (s) =>
    hosts
      .filter((h) => isUp(s.conn[h.id]))
      .map((h) => h.id)
      .join("\n"),
  );
  const up = useMemo(() => {
    const ids = new Set(upIds === "" ? [] : upIds.split("\n"));
    return hosts.filter((h) => ids.has(h.id));
  }, [hosts, upIds]);
  // Labels take part: a renamed machine must send its new name in the DMs.
  const upKey = JSON.stringify(up.map((h) => [h.id, h.label]).sort());
  const known = status !== undefined;
  const on = slackNotifyOn && slackConnected(status);
  const identity = JSON.stringify([status?.bot?.name ?? null, status?.user?.name ?? null, status?.user?.team_name ?? null]);

  const upRef = useLatest(up);
  const wasOn = useRef<boolean | null>(null);

  useEffect(() => {
    if (!known) return;
    const previous = wasOn.current;
    wasOn.current = on;
    const action = slackAction(on, previous);
    const targets = upRef.current;
    if (action === "clear") {
      for (const host of targets) void updateSlackHost(host, "clear");
      return;
    }
    const timer = setTimeout(() => {
      for (const host of targets) void updateSlackHost(host, action);
    }, SLACK_SHARE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [known, on, identity, upKey, upRef]);

  useEffect(() => {
    setChatAgentNameSource((chat) => chatAgentName(client, chat));
    setSlackAttentionHook((kind, title, machine, hostId, agent) => void sendSlackDm(kind, { title, machine, hostId, agent }));
    return () => {
      setSlackAttentionHook(null);
      setChatAgentNameSource(() => "");
    };
  }, [client]);
}
