// The gateway's subscription notifications ("snapshot", "replay", "event", "detached"), checked
// field by field; anything else, or anything malformed, decodes to nothing.

import type { GatewayEventItem } from "../../platform/gateway/events";
import { isObject } from "../../shared/fields";

export type SnapshotParams = {
  subscription_id: string;
  event_seq: number;
  session?: { meta?: Record<string, unknown>; [field: string]: unknown };
  [field: string]: unknown;
};
export type ReplayParams = {
  subscription_id: string;
  events: Array<{ seq?: unknown; payload?: unknown; [field: string]: unknown }>;
  high_water_seq: number;
  [field: string]: unknown;
};
export type EventParams = {
  subscription_id: string;
  event: { payload?: unknown; [field: string]: unknown };
  seq: number;
  [field: string]: unknown;
};
export type DetachedParams = { subscription_id: string; reason: string };

export type SubscriptionNotification =
  | { method: "snapshot"; hostId: string; params: SnapshotParams }
  | { method: "replay"; hostId: string; params: ReplayParams }
  | { method: "event"; hostId: string; params: EventParams }
  | { method: "detached"; hostId: string; params: DetachedParams };

export function decodeSubscriptionNotification(item: GatewayEventItem): SubscriptionNotification | undefined {
  const params = item.params;
  if (!isObject(params) || typeof params.subscription_id !== "string") return undefined;
  const hostId = item.host_id;
  switch (item.method) {
    case "snapshot":
      return typeof params.event_seq === "number" ? { method: "snapshot", hostId, params: params as SnapshotParams } : undefined;
    case "replay":
      return Array.isArray(params.events) && typeof params.high_water_seq === "number"
        ? { method: "replay", hostId, params: params as ReplayParams }
        : undefined;
    case "event":
      return isObject(params.event) && typeof params.seq === "number"
        ? { method: "event", hostId, params: params as EventParams }
        : undefined;
    case "detached":
      return {
        method: "detached",
        hostId,
        params: { subscription_id: params.subscription_id, reason: typeof params.reason === "string" ? params.reason : "unknown" },
      };
    default:
      return undefined;
  }
}
