// Posting what the notifier announced: the optional Slack direct message (its own setting) and
// the desktop notification, which the user switches on in Options; and the Options actions.

import {
  macosNotificationPermission,
  macosRequestNotificationPermission,
  macosSendNotification,
  notificationPermissionGranted,
  notify,
  openUrlCommand,
} from "../../platform/bridge/commands";
import { inShell } from "../../platform/bridge/ipc";
import { isMac, isPhoneOrTablet } from "../../platform/bridge/platform";
import { settingsStore } from "../../platform/storage/settings";
import { chatNotifier, NOTIFICATION_BODIES, type NotificationKind } from "./notifier";
import type { ChatRef, EventPayload } from "./store";

/** `agent` is the name of the chat's agent, "" when the page does not know it. */
export type SlackAttentionHook = (kind: NotificationKind, title: string, machineLabel: string, hostId: string, agent: string) => void;

let slackHook: SlackAttentionHook | null = null;
let machineLabelOf: (hostId: string) => string = (hostId) => hostId;
let agentNameOf: (chat: ChatRef) => string = () => "";

/** The Slack direct message of a chat that needs the user; null removes it. */
export function setSlackAttentionHook(hook: SlackAttentionHook | null): void {
  slackHook = hook;
}

/** How a machine is named in messages about its chats. */
export function setMachineLabelSource(source: (hostId: string) => string): void {
  machineLabelOf = source;
}

/** How a chat's agent is named in messages about the chat. */
export function setChatAgentNameSource(source: (chat: ChatRef) => string): void {
  agentNameOf = source;
}

function webPermission(): NotificationPermission {
  return typeof Notification === "undefined" ? "default" : Notification.permission;
}

async function permissionGranted(): Promise<boolean> {
  try {
    if (isMac) return await macosNotificationPermission();
    const web = webPermission();
    if (web !== "default") return web === "granted";
    return await notificationPermissionGranted();
  } catch {
    return false;
  }
}

/** The desktop notification, when the settings allow it; resolves to whether one was posted. */
async function postDesktop(kind: NotificationKind, title: string, visible: () => boolean): Promise<boolean> {
  if (!inShell) return false;
  const settings = settingsStore.getState();
  if (!settings.notificationsEnabled || visible()) return false;
  if (!(await permissionGranted())) return false;
  // The chat may have come into view while the permission was asked.
  if (visible()) return false;
  const options = {
    title: title.trim() === "" ? "New chat" : title.trim(),
    body: NOTIFICATION_BODIES[kind],
    ...(settingsStore.getState().notificationSound ? { sound: isMac ? "Ping" : "default" } : {}),
  };
  try {
    await (isMac ? macosSendNotification(options) : notify(options));
    return true;
  } catch (error) {
    console.warn("Could not send conversation notification", error);
    return false;
  }
}

/** Delivers an announced kind for a chat titled `title`. */
export function deliverNotification(kind: NotificationKind, chat: ChatRef, title: string, visible: () => boolean): Promise<boolean> {
  const shown = title.trim() === "" ? "New chat" : title;
  if (!visible()) slackHook?.(kind, shown, machineLabelOf(chat.hostId), chat.hostId, agentNameOf(chat));
  return postDesktop(kind, shown, visible);
}

/** The notifier's claim for one event, and its delivery. */
export function notifyChatEvent(
  event: ChatRef & { seq: unknown; payload: EventPayload; replayed?: boolean },
  title: () => string,
  visible: () => boolean,
): void {
  const kind = chatNotifier.claim({ ...event, visible: visible(), replayed: event.replayed === true });
  if (kind !== null) void deliverNotification(kind, event, title(), visible);
}

/** The Options switch: asks for permission where the platform wants it, then turns notifications on. */
export async function enableNotifications(): Promise<void> {
  if (!inShell) throw new Error("Notifications are available in the native app.");
  if (isMac) {
    const granted = await macosRequestNotificationPermission().catch(() => false);
    if (!granted) {
      throw new Error("Allow notifications for Kestrane in System Settings → Notifications, then try again.");
    }
  } else if (isPhoneOrTablet && webPermission() !== "granted") {
    const answer = typeof Notification === "undefined" ? "denied" : await Notification.requestPermission();
    if (answer !== "granted") throw new Error("Allow notifications in system settings, then try again.");
  }
  settingsStore.getState().update({ notificationsEnabled: true });
}

export function sendTestNotification(): Promise<boolean> {
  return postDesktop("attention", "Test notification", () => false);
}

export function openNotificationSettings(): void {
  if (isMac && inShell) openUrlCommand("x-apple.systempreferences:com.apple.preference.notifications").catch(() => {});
}
