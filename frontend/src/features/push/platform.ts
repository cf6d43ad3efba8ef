// Whether this device can receive pushes. Only a phone or tablet running the page inside the
// native shell registers with the phone's push service; a computer shows local notifications.

import { PLATFORM, type Platform } from "../../platform/bridge/platform";

export type PushPlatform =
  | { platform: "android" | "ios"; supported: true; reason: null }
  | { platform: null; supported: false; reason: string };

export const PUSH_UNSUPPORTED_REASON = "Pushes go to phones. This computer shows local notifications.";
/** What registering says where the device cannot receive pushes. */
export const PUSH_REFUSED = "push notifications are for phones";

export function pushPlatformOf(platform: Pick<Platform, "inShell" | "isAndroid" | "isPhoneOrTablet">): PushPlatform {
  if (platform.inShell && platform.isAndroid) return { platform: "android", supported: true, reason: null };
  if (platform.inShell && platform.isPhoneOrTablet) return { platform: "ios", supported: true, reason: null };
  return { platform: null, supported: false, reason: PUSH_UNSUPPORTED_REASON };
}

export const pushPlatform: PushPlatform = pushPlatformOf(PLATFORM);
