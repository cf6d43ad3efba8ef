// The page's Slack helpers: the connection status as a shared query, the direct message a chat
// sends when it needs the user, the test message, the check for a pasted thread link, and the link
// that creates the Slack app from its manifest.

import { useQuery, type QueryClient } from "@tanstack/react-query";
import type { NotificationKind } from "../attention/notifier";
import { slackNotify, slackStatus } from "../../platform/bridge/commands";
import type { SlackStatus, SlackToken } from "../../platform/bridge/types";
import { isObject } from "../../shared/fields";
import type { Settings } from "../../platform/storage/settings";

export const SLACK_STATUS_KEY = ["slack.status"] as const;

function decodeToken(value: unknown): SlackToken | null {
  if (!isObject(value)) return null;
  const token: SlackToken = {};
  for (const [field, v] of Object.entries(value)) {
    // The names are shown; anything else the native side adds is kept for whoever reads it.
    if ((field === "name" || field === "team_name") && typeof v !== "string") continue;
    token[field] = v;
  }
  return token;
}

/** The native status as the page reads it: each token a record, or null when not connected. */
export function decodeSlackStatus(value: unknown): SlackStatus {
  if (!isObject(value)) return { user: null, bot: null };
  return { user: decodeToken(value.user), bot: decodeToken(value.bot) };
}

export const slackStatusQuery = () => ({
  queryKey: SLACK_STATUS_KEY,
  queryFn: async () => decodeSlackStatus(await slackStatus()),
  staleTime: Infinity,
  retry: false,
});

export function useSlackStatus() {
  return useQuery(slackStatusQuery());
}

/** Writes an answer of connecting or disconnecting as the current status. */
export function setSlackStatus(client: QueryClient, status: unknown): SlackStatus {
  const decoded = decodeSlackStatus(status);
  client.setQueryData(SLACK_STATUS_KEY, decoded);
  return decoded;
}

/** Reading threads needs the user token and DMs the bot token: only both together count. */
export function slackConnected(status: SlackStatus | null | undefined): boolean {
  return status != null && status.user !== null && status.bot !== null;
}

const escapeMarkup = (text: string) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
const bold = (text: string) => `*${escapeMarkup(text.replace(/\*/g, "")).trim()}*`;

const DM_PHRASES: Record<NotificationKind, string> = {
  attention: "needs your input on",
  completed: "finished on",
  failed: "failed on",
};

export type SlackDmChat = { title: string; machine: string; agent?: string };

/** The Slack markup of the DM for a chat, or "" when the user has not asked for DMs. */
export function slackDmText(kind: NotificationKind, { title, machine, agent = "" }: SlackDmChat, settings: Pick<Settings, "slackNotify">): string {
  if (!settings.slackNotify) return "";
  const shownTitle = title.trim() === "" ? "New chat" : title.trim();
  const shownMachine = machine.trim() === "" ? "a machine" : machine;
  const agentPart = agent.trim() === "" ? "" : ` · ${escapeMarkup(agent.trim())}`;
  return `${bold(shownTitle)} ${DM_PHRASES[kind]} ${bold(shownMachine)}${agentPart}`;
}

export const SLACK_TEST_DM_TEXT = "Test from Kestrane: this is where a chat that needs you will show up.";

/** Rejects with the native failure, for the options to show. */
export function sendSlackTestDm(): Promise<void> {
  return slackNotify(SLACK_TEST_DM_TEXT);
}

export type SlackThreadLink = { url: string; teamDomain: string };

const THREAD_LINK = /^https:\/\/([a-z0-9-]+)\.(?:enterprise\.)?slack\.com\/archives\/[a-z0-9]+\/p\d{16}(?:\?\S+)?$/i;

/** A whole Slack message link (trimmed), with its workspace in lower case; null for anything else. */
export function slackThreadLink(text: string): SlackThreadLink | null {
  const url = text.trim();
  const match = THREAD_LINK.exec(url);
  if (match === null) return null;
  return { url, teamDomain: (match[1] ?? "").toLowerCase() };
}

const APP_MANIFEST = {
  display_information: {
    name: "Kestrane",
    description: "Slack threads as context for your Kestrane chats, and a DM when a chat needs you.",
  },
  features: { bot_user: { display_name: "Kestrane", always_online: false } },
  oauth_config: {
    scopes: {
      user: ["channels:history", "groups:history", "im:history", "mpim:history", "channels:read", "groups:read", "im:read", "mpim:read", "users:read"],
      bot: ["chat:write", "im:write"],
    },
  },
  settings: { org_deploy_enabled: false, socket_mode_enabled: false, token_rotation_enabled: false },
};

/** Slack's app-creation page with the app's manifest filled in. */
export const slackAppManifestUrl = `https://api.slack.com/apps?new_app=1&manifest_json=${encodeURIComponent(JSON.stringify(APP_MANIFEST))}`;
