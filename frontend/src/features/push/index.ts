// Presence and pushes to phones: registering, taps, the per-device list and the toggle.

export {
  pushDeviceHint,
  type PushListedDevice,
  pushListQuery,
  pushTestText,
  sendTestPush,
  setDeviceMuted,
  unregisterDevice,
} from "./devices";
export { pushPlatform } from "./platform";
export { usePresence } from "./presence";
export { useNotificationTaps, useRenewPushOnStart } from "./taps";
export { usePushToggle } from "./toggle";
